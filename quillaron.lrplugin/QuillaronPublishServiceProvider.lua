--[[
The Quillaron publish service: fixed settings, the service dialog and the callbacks
Lightroom calls.

An outer published collection set stands for a library of the service, a set inside
it for an album, and a published collection inside that for a gallery.
]]

local LrApplication = import "LrApplication"
local LrDate = import "LrDate"
local LrDialogs = import "LrDialogs"
local LrFunctionContext = import "LrFunctionContext"
local LrTasks = import "LrTasks"
local LrView = import "LrView"

local Info = require "Info"
local Api = require "QuillaronApi"
local Auth = require "QuillaronAuth"
local Catalog = require "QuillaronCatalog"
local Collections = require "QuillaronCollections"
local Feedback = require "QuillaronFeedback"
local Metadata = require "QuillaronMetadata"
local Publish = require "QuillaronPublish"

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

---------------------------------------------------------------------------
-- Collections and sets: libraries, albums and galleries

local SET_IS_LIBRARY = "This set is a library in Quillaron. Sets inside it are albums, and collections in them are "
  .. "galleries."
local SET_IS_ALBUM = "This set is an album in Quillaron. Collections inside it are galleries."
local SET_CREATED = "It is created on first publish under the name you type here. You can also pull the existing "
  .. "structure: Library → Plug-in Extras → Sync with Quillaron."
local SET_STATUS_NOTE = "Applied when this set is created in Quillaron. Afterwards it is changed in Studio."
local GALLERY_STATE_NOTE = "Applied when the gallery is created, and again whenever you change it here. A change "
  .. "made in Studio shows up after the next publish."

local RENAME_ROUTES = {
  gallery = "/v1/lightroom/galleries/%s/rename",
  album = "/v1/lightroom/albums/%s/rename",
  library = "/v1/lightroom/libraries/%s/rename",
}

local function stateRow(f, label, items, key)
  return f:row {
    f:static_text { title = label, alignment = "right", width = LrView.share "quillaron_state_label" },
    f:popup_menu { items = items, value = LrView.bind(key) },
  }
end

function provider.validatePublishedCollectionName(proposedName)
  return Collections.validateName(proposedName)
end

-- The dialogs never call the service: they block Lightroom while open.
function provider.viewForCollectionSetSettings(f, publishSettings, info)
  local settings = info.collectionSettings
  if settings.status == nil then
    settings.status = Collections.DEFAULT_STATUS
  end
  local isLibrary = #(info.parents or {}) == 0
  return f:group_box {
    title = "Quillaron",
    bind_to_object = settings,
    fill_horizontal = 1,
    f:static_text { title = isLibrary and SET_IS_LIBRARY or SET_IS_ALBUM, fill_horizontal = 1 },
    f:static_text { title = SET_CREATED, fill_horizontal = 1 },
    stateRow(f, "Status", Collections.STATUSES, "status"),
    f:static_text { title = SET_STATUS_NOTE, fill_horizontal = 1 },
  }
end

function provider.viewForCollectionSettings(f, publishSettings, info)
  local settings = info.collectionSettings
  if settings.status == nil then
    settings.status = Collections.DEFAULT_STATUS
  end
  if settings.visibility == nil then
    settings.visibility = Collections.DEFAULT_VISIBILITY
  end
  local placement = Collections.placementOf(info)
  local where = placement.message
  if placement.ok then
    where = string.format("Publishes to the album \"%s\".", placement.albumTitle or "?")
  end
  return f:group_box {
    title = "Quillaron",
    bind_to_object = settings,
    fill_horizontal = 1,
    f:static_text { title = where, fill_horizontal = 1 },
    stateRow(f, "Status", Collections.STATUSES, "status"),
    stateRow(f, "Visibility", Collections.VISIBILITIES, "visibility"),
    f:static_text { title = GALLERY_STATE_NOTE, fill_horizontal = 1 },
    f:checkbox { title = "Notify recipients after publishing this gallery", value = LrView.bind "notifyRecipients" },
    f:static_text { title = WATERMARK_NOTE, fill_horizontal = 1 },
  }
end

-- Lightroom stores only text, numbers and booleans in collection settings.
local function dropUnstorable(settings)
  for _, key in ipairs(Collections.unstorableKeys(settings)) do
    settings[key] = nil
  end
end

function provider.updateCollectionSetSettings(publishSettings, info)
  dropUnstorable(info.collectionSettings)
end

-- Pushes a changed gallery state at once; any failure is silent, and the change goes
-- with the next publish instead.
function provider.updateCollectionSettings(publishSettings, info)
  local settings = info.collectionSettings
  dropUnstorable(settings)
  local pending = Collections.pendingState(settings)
  local collection = info.publishedCollection
  local galleryId = Collections.galleryIdOf({
    collectionSettings = settings,
    remoteId = info.remoteId or (collection and collection:getRemoteId()),
  })
  local session = pending and galleryId and Auth.session(publishSettings)
  if not session then
    return
  end
  LrTasks.startAsyncTask(function()
    LrFunctionContext.pcallWithContext("Quillaron gallery state", function()
      local result = Api.post(session, Api.path("/v1/lightroom/galleries/%s/state", galleryId), {
        operationKey = Api.operationKey("gallery-state"),
        status = pending.status,
        visibility = pending.visibility,
      })
      if result.ok and collection then
        Catalog.recordCollectionState(LrApplication.activeCatalog(), collection, Collections.acceptedState(pending))
      end
    end)
  end, "Quillaron gallery state")
end

-- A rename that fails on the service raises, so Lightroom asks whether to revert it or
-- keep it locally. Something never published is renamed only here.
function provider.renamePublishedCollection(publishSettings, info)
  if info.isDefaultCollection then
    return
  end
  local target = {
    parents = info.parents,
    remoteId = info.remoteId,
    collectionSettings = info.collectionSettings,
  }
  local node = info.publishedCollection
  if not target.collectionSettings and #(info.parents or {}) >= 2 and node and node.getCollectionInfoSummary then
    target.collectionSettings = node:getCollectionInfoSummary().collectionSettings
  end
  local kind, id = Collections.renameTargetOf(target)
  if not kind then
    return
  end
  local session, failure = Auth.session(publishSettings)
  if not session then
    error(failure, 0)
  end
  local result = Api.post(session, Api.path(RENAME_ROUTES[kind], id), {
    operationKey = Api.operationKey("rename"),
    title = info.name,
  })
  if not result.ok then
    error(string.format("Could not rename the %s in Quillaron: %s", kind, tostring(result.message)), 0)
  end
end

provider.renamePublishedCollectionSet = provider.renamePublishedCollection

-- A collection dragged where it cannot publish is refused at once.
function provider.reparentPublishedCollection(publishSettings, info)
  local placement = Collections.placementOf(info)
  if not placement.ok then
    error(placement.message, 0)
  end
end

---------------------------------------------------------------------------
-- Publishing and removals

function provider.processRenderedPhotos(functionContext, exportContext)
  local ok, result = LrFunctionContext.pcallWithContext("Quillaron publish", function()
    return Publish.run(exportContext)
  end)
  if not ok then
    -- Lightroom marks the publish as failed and keeps the photos waiting.
    error(tostring(result), 0)
  end
  if #result.skipped > 0 then
    LrDialogs.message("Quillaron", string.format("Published %d photos. %d could not be prepared:\n%s",
      result.published, #result.skipped, table.concat(result.skipped, "\n")), "warning")
  end
end

-- Because removals come first on publish, a Publish that removes and adds photos
-- withdraws first and sends the full state a moment later.
function provider.deletePhotosFromPublishedCollection(publishSettings, arrayOfPhotoIds, deletedCallback,
                                                      localCollectionId)
  local uids = {}
  for _, photoId in ipairs(arrayOfPhotoIds or {}) do
    deletedCallback(photoId)
    if type(photoId) == "string" and photoId ~= "" then
      uids[#uids + 1] = photoId
    end
  end
  if #uids == 0 then
    return
  end
  local ok, err = LrFunctionContext.pcallWithContext("Quillaron withdraw", function()
    Publish.withdraw(publishSettings, uids, localCollectionId)
  end)
  if not ok then
    error(string.format("The photos were removed in Lightroom, but Quillaron could not be told: %s", tostring(err)), 0)
  end
end

---------------------------------------------------------------------------
-- Comments, likes and approval verdicts

-- These run on every refresh of a selection: any failure gives nothing, silently, so
-- an offline photographer does not get a dialog per photo.
local function fetchFeedback(publishSettings, photoInfos)
  local session = Auth.session(publishSettings)
  if not session then
    return nil
  end
  local byUid = {}
  for _, batch in ipairs(Feedback.chunk(Feedback.remoteIdsOf(photoInfos), Feedback.BATCH_LIMIT)) do
    local result = Api.post(session, "/v1/lightroom/feedback", { photoUids = batch })
    if not result.ok then
      return nil
    end
    Feedback.indexByUid(type(result.data) == "table" and result.data.items, byUid)
  end
  return byUid
end

local function listOf(value)
  return type(value) == "table" and value or {}
end

-- Lightroom reads a comment's date from dateCreated, in its own time.
local function panelComment(id, text, realname, stamp)
  local posix = Feedback.isoToPosix(stamp)
  return {
    commentId = tostring(id),
    commentText = text,
    realname = realname,
    dateCreated = posix and LrDate.timeFromPosixDate(posix) or nil,
  }
end

-- Calls each(photo info, feedback item or nil) for every photo of the selection,
-- those without feedback included; nothing at all when the fetch failed.
local function eachWithFeedback(publishSettings, photoInfos, each)
  local byUid = fetchFeedback(publishSettings, photoInfos)
  if not byUid then
    return
  end
  for _, photoInfo in ipairs(photoInfos) do
    each(photoInfo, byUid[photoInfo.remoteId])
  end
end

function provider.getCommentsFromPublishedCollection(publishSettings, arrayOfPhotoInfo, commentCallback)
  eachWithFeedback(publishSettings, arrayOfPhotoInfo, function(photoInfo, item)
    -- An empty list clears a comment withdrawn on the service.
    local comments = {}
    if item then
      -- A decision outranks a remark; the panel reads top-down.
      for _, approval in ipairs(listOf(item.approvals)) do
        local c = Feedback.approvalComment(approval)
        if c then
          comments[#comments + 1] = panelComment(c.commentId, c.commentText, c.realname, c.createdAt)
        end
      end
      for _, comment in ipairs(listOf(item.comments)) do
        if type(comment) == "table" then
          comments[#comments + 1] = panelComment(comment.id, comment.body, comment.displayName, comment.createdAt)
        end
      end
    end
    commentCallback({ publishedPhoto = photoInfo, comments = comments })
  end)
end

-- Likes as the rating; dislikes are not shown.
function provider.getRatingsFromPublishedCollection(publishSettings, arrayOfPhotoInfo, ratingCallback)
  eachWithFeedback(publishSettings, arrayOfPhotoInfo, function(photoInfo, item)
    local likes = item and item.likes
    ratingCallback({ publishedPhoto = photoInfo, rating = type(likes) == "number" and likes or 0 })
  end)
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
