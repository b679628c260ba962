// Script handlers of the Notes module's services.

// After the change is stored the browser goes back to the list, so that
// reloading the page does not post the form again.
function BackToList(gram, inputDoc, outputDoc) {
  XMLRequest.Redirect("List");
}
