-- Library > Plug-in Extras > "Sync with Quillaron…": the dialog and its four actions.
require("QuillaronSync").runMenu()
