// Script handlers of the Sample module's services.

// After the form's row is stored: the browser goes back to the list, so
// reloading the page does not post the form again.
function BackToList(gram, inputDoc, outputDoc) {
  XMLRequest.Redirect("List");
}
