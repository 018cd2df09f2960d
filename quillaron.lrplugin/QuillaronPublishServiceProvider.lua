--[[
The Quillaron publish service: fixed settings, the service dialog and the callbacks
Lightroom calls.

An outer published collection set stands for a library of the service, a set inside
it for an album, and a published collection inside that for a gallery.
]]

local LrFunctionContext = import "LrFunctionContext"
local LrTasks = import "LrTasks"
local LrView = import "LrView"

local Info = require "Info"
local Auth = require "QuillaronAuth"
local Metadata = require "QuillaronMetadata"

local provider = {}

local function versionText()
  local v = Info.VERSION
  return string.format("%d.%d.%d", v.major, v.minor, v.revision)
end

local function isBlank(value)
  return type(value) ~= "string" or value:find("^%s*$") ~= nil
end

---------------------------------------------------------------------------
-- Fixed settings

provider.allowFileFormats = { "JPEG" }
provider.allowColorSpaces = { "sRGB" }
provider.hideSections = { "exportLocation", "video" }

-- Stored in the catalogue in clear text, so never the token: credentialKey only
-- names the password-store entry that holds it. apiOrigin is shown nowhere; it lets
-- a developer point the plug-in at another API origin.
provider.exportPresetFields = {
  { key = "credentialKey", default = "" },
  { key = "apiOrigin", default = Auth.DEFAULT_ORIGIN },
  { key = "studioName", default = "" },
  { key = "notifyRecipients", default = false },
}

provider.supportsIncrementalPublish = true
provider.small_icon = "QuillaronIcon.png" -- Lightroom takes the @2x file beside it on dense screens
provider.titleForPhotoRating = "Likes"

-- Removals are dealt with before renditions, so one Publish gives one coherent result.
provider.deleteFirstOnPublish = true
-- The gallery's manifest already carries the collection's order.
provider.imposeSortOrderOnPublishedCollection = false

---------------------------------------------------------------------------
-- Simple callbacks

function provider.getCollectionBehaviorInfo(publishSettings)
  return {
    defaultCollectionName = "Gallery",
    defaultCollectionCanBeDeleted = true,
    canAddCollection = true,
    maxCollectionSetDepth = 2,
  }
end

-- Comments are read, never written: replies belong to the studio web application.
function provider.canAddCommentsToService(publishSettings)
  return false
end

-- An old preset may still hold TIFF or Adobe RGB.
function provider.updateExportSettings(exportSettings)
  exportSettings.LR_format = "JPEG"
  exportSettings.LR_export_colorSpace = "sRGB"
  exportSettings.LR_export_bitDepth = 8
  if exportSettings.LR_jpeg_quality == nil then
    exportSettings.LR_jpeg_quality = 0.9
  end
  if exportSettings.LR_removeLocationMetadata == nil then
    exportSettings.LR_removeLocationMetadata = false
  end
end

function provider.metadataThatTriggersRepublish(publishSettings)
  return Metadata.republishTriggers()
end

-- Deleting a photo from the catalogue never removes it from a gallery, and Lightroom
-- asks nothing.
function provider.shouldDeletePhotosFromServiceOnDeleteFromCatalog(publishSettings, nPhotos)
  return "ignore"
end

-- A gallery is removed in the studio web application, never by deleting its
-- collection here.
function provider.deletePublishedCollection(publishSettings, info)
end

function provider.endDialogForCollectionSettings(publishSettings, info)
end

function provider.endDialogForCollectionSetSettings(publishSettings, info)
end

---------------------------------------------------------------------------
-- The service dialog: sign-in and connection

local CONNECT_HINT = "Click \"Connect through the Quillaron app\" — or paste a token issued in Studio, "
  .. "in the \"Lightroom plug-in\" section."
local APP_NOT_FOUND = "The Quillaron Studio app was not found on this computer. Install it — or paste a token below."
local WATERMARK_NOTE = "Quillaron applies the watermark according to the studio settings. "
  .. "Do not add one in the export settings, or the recipient will see two."

-- Runs on Lightroom's main thread, so it only sets state.
function provider.startDialog(propertyTable)
  if isBlank(propertyTable.credentialKey) then
    propertyTable.credentialKey = Auth.newCredentialKey()
  end
  propertyTable.pastedToken = ""
  propertyTable.isBusy = false
  propertyTable.isConnecting = false
  propertyTable.connectCancelled = false
  if Auth.readToken(propertyTable.credentialKey) then
    local studio = isBlank(propertyTable.studioName) and "?" or propertyTable.studioName
    propertyTable.connectionStatus = string.format(
      "A token is stored for studio %s. Click \"Save and test\" to check.", studio)
  else
    propertyTable.connectionStatus = CONNECT_HINT
  end
end

-- Saved or cancelled: a connection still waiting stops, since a token collected after
-- "Cancel" would be stored under a key no service remembers.
function provider.endDialog(propertyTable, why)
  propertyTable.connectCancelled = true
end

-- One piece of network work at a time per dialog, in a task of its own.
local function runWork(propertyTable, work)
  if propertyTable.isBusy then
    return
  end
  propertyTable.isBusy = true
  LrTasks.startAsyncTask(function()
    local ok, err = LrFunctionContext.pcallWithContext("Quillaron", function()
      work(propertyTable)
    end)
    if not ok then
      propertyTable.connectionStatus = "Something went wrong: " .. tostring(err)
    end
    propertyTable.isConnecting = false
    propertyTable.isBusy = false
  end)
end

local function connectThroughApp(propertyTable)
  propertyTable.connectCancelled = false
  local connection, failure = Auth.newConnection()
  if not connection then
    propertyTable.connectionStatus = failure
    return
  end
  local url = Auth.connectUrl(connection.challenge, versionText())
  if not url or not Auth.openApp(url) then
    propertyTable.connectionStatus = APP_NOT_FOUND
    return
  end
  propertyTable.isConnecting = true
  propertyTable.connectionStatus = string.format(
    "Confirm in the Quillaron Studio app. It should show the code %s.", connection.code)
  local outcome = Auth.awaitConnection(Auth.originOf(propertyTable), connection, {
    cancelled = function() return propertyTable.connectCancelled == true end,
  })
  propertyTable.isConnecting = false
  if not outcome.ok then
    propertyTable.connectionStatus = outcome.message
    return
  end
  local stored, storeFailure = Auth.storeToken(propertyTable.credentialKey, outcome.token)
  if not stored then
    propertyTable.connectionStatus = storeFailure
    return
  end
  propertyTable.studioName = outcome.studioName or ""
  propertyTable.connectionStatus = string.format(
    "Connected to studio %s. Click \"Save\" to keep the connection.", outcome.studioName or "?")
end

local function saveAndTest(propertyTable)
  if not isBlank(propertyTable.pastedToken) then
    local stored, failure = Auth.storeToken(propertyTable.credentialKey, propertyTable.pastedToken)
    if not stored then
      propertyTable.connectionStatus = failure
      return
    end
    -- At once, so the token does not stay in the dialog's state.
    propertyTable.pastedToken = ""
  end
  local result = Auth.testConnection(propertyTable)
  propertyTable.connectionStatus = result.message
  if result.ok then
    propertyTable.studioName = result.studioName or ""
  end
end

local function signOutDevice(propertyTable)
  local session, failure = Auth.session(propertyTable)
  if not session then
    propertyTable.connectionStatus = failure
    return
  end
  local ok, message = Auth.signOut(session, propertyTable.credentialKey)
  if ok then
    propertyTable.connectionStatus = "Device signed out. The token no longer works."
  else
    propertyTable.connectionStatus = "Could not sign out: " .. tostring(message)
  end
end

function provider.sectionsForTopOfDialog(f, propertyTable)
  local bind = LrView.bind
  local labelWidth = LrView.share "quillaron_label_width"
  local notBusy = bind { key = "isBusy", transform = function(value) return not value end }

  local function work(fn)
    return function() runWork(propertyTable, fn) end
  end

  return {
    {
      title = string.format("Quillaron (%s)", "plug-in " .. versionText()),
      synopsis = bind "connectionStatus",

      f:row {
        f:static_text { title = "Quillaron app", alignment = "right", width = labelWidth },
        f:push_button {
          title = "Connect through the Quillaron app",
          enabled = notBusy,
          action = work(connectThroughApp),
        },
        f:push_button {
          title = "Cancel",
          enabled = bind "isConnecting",
          action = function() propertyTable.connectCancelled = true end,
        },
      },

      f:row {
        f:static_text { title = "Token from Studio", alignment = "right", width = labelWidth },
        f:edit_field {
          value = bind "pastedToken",
          width_in_chars = 40,
          immediate = true,
          placeholder_string = Auth.TOKEN_PREFIX .. "…",
        },
      },

      f:row {
        f:push_button { title = "Save and test", enabled = notBusy, action = work(saveAndTest) },
        f:push_button { title = "Sign out this device", enabled = notBusy, action = work(signOutDevice) },
      },

      f:row {
        f:static_text {
          title = bind "connectionStatus",
          height_in_lines = 2,
          fill_horizontal = 1,
        },
      },

      f:row {
        f:checkbox { title = "Notify recipients after publishing", value = bind "notifyRecipients" },
      },

      f:row {
        f:static_text { title = WATERMARK_NOTE, fill_horizontal = 1 },
      },
    },
  }
end

-- Signs the token out; libraries, albums and galleries on the service stay as they are.
function provider.willDeletePublishService(publishSettings, info)
  local session = Auth.session(publishSettings)
  if not session then
    return
  end
  local key = publishSettings.credentialKey
  LrTasks.startAsyncTask(function()
    LrFunctionContext.pcallWithContext("Quillaron sign-out", function()
      Auth.signOut(session, key)
    end)
  end)
end

return provider
