--[[
Manifest of the Quillaron publish service for Lightroom Classic.

VERSION is the only place the plug-in's version is written, and must stay the last
entry: the desktop program's installer reads the version that follows the last
occurrence of the word in this file. Raise it with every change to any file here.
]]

return {
  LrSdkVersion = 15.3,
  -- The publish-service callbacks the plug-in relies on arrived with 4.1.
  LrSdkMinimumVersion = 4.1,
  -- Never changes: the password store and the private metadata are keyed by it.
  LrToolkitIdentifier = "@QS_LR_TOOLKIT_ID@",
  LrPluginName = "Quillaron",
  LrExportServiceProvider = {
    title = "Quillaron",
    file = "QuillaronPublishServiceProvider.lua",
  },
  LrMetadataProvider = "QuillaronMetadataDefinition.lua",
  LrLibraryMenuItems = {
    { title = "Sync with Quillaron…", file = "QuillaronSyncMenu.lua" },
  },
  VERSION = { major = 0, minor = 12, revision = 1 },
}
