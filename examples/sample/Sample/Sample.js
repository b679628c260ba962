// Script handlers of the Sample module's services.

// After the form's row is stored and committed: the browser goes back to
// the list, so reloading the page does not post the form again; the list
// then says the row was added.
function BackToList(service) {
  XMLRequest.Redirect("List?Sample_Done=added");
}
