--[[
One Publish of a published collection becomes one publication of its gallery.

The order is fixed: register the catalogue, find or create the library, album and
gallery, reconcile the gallery state, create the publication, ask which rendered
versions the service lacks, declare every one and transfer the missing bytes, send
the whole manifest in chunks, and activate last. Until activation the gallery keeps
its previous publication, so an interrupted publish shows recipients nothing
half-done, and the next attempt finds everything already transferred.
]]

local LrApplication = import "LrApplication"
local LrFileUtils = import "LrFileUtils"
local LrFunctionContext = import "LrFunctionContext"
local LrTasks = import "LrTasks"

local Api = require "QuillaronApi"
local Auth = require "QuillaronAuth"
local Catalog = require "QuillaronCatalog"
local Collections = require "QuillaronCollections"
local Digest = require "QuillaronDigest"
local Json = require "QuillaronJson"
local Manifest = require "QuillaronManifest"
local Plan = require "QuillaronPublishPlan"

local M = {}

M.NO_TOKEN = "No stored token. Open the Publishing Manager and paste the token issued in Studio."
M.CANCELLED = "Publishing cancelled. The previous gallery version is still active, and photos already "
  .. "uploaded will not be uploaded again."
M.WITHDRAW_MAX_ITEMS = 200

local MAX_ATTEMPTS = 3

local function isText(value)
  return type(value) == "string" and value ~= ""
end

-- A failed step ends the run with its sentence and the service's message.
local function demand(result, sentence)
  if result.ok then
    return result.data
  end
  error(string.format("%s: %s", sentence, tostring(result.message)), 0)
end

local function idOf(record)
  local id = type(record) == "table" and record.id
  if type(id) == "number" then
    id = tostring(id)
  end
  return isText(id) and id or nil
end

local function demandRecord(result, sentence)
  local data = demand(result, sentence)
  local id = idOf(data)
  if not id then
    error(string.format("%s: %s", sentence, "the answer carried no id"), 0)
  end
  return id, data
end

-- The operation key is made by the caller once, before the first attempt, so every
-- attempt carries the same key.
local function retrying(run, call)
  local result
  for attempt = 1, MAX_ATTEMPTS do
    result = call()
    local wait = Api.retryAfter(result)
    if not wait or attempt == MAX_ATTEMPTS then
      return result
    end
    run.sleep(wait)
  end
  return result
end

local function listOf(data)
  return type(data) == "table" and data ~= Json.null and data or {}
end

local function firstWithTitle(list, title)
  for _, record in ipairs(listOf(list)) do
    if type(record) == "table" and record.title == title and idOf(record) then
      return record
    end
  end
  return nil
end

local function findById(list, id)
  for _, record in ipairs(listOf(list)) do
    if idOf(record) == id then
      return record
    end
  end
  return nil
end

local function catalogName(catalog)
  local name = tostring(catalog:getPath() or ""):match("[^/\\]+$")
  return name or "Catalog"
end

local function setSettings(set)
  local summary = set and set:getCollectionSetInfoSummary()
  return summary and summary.collectionSettings
end

local function chosenStatus(settings)
  local status = settings and settings.status
  return Collections.isStatus(status) and status or nil
end

local function deleteFile(path)
  if isText(path) then
    LrFileUtils.delete(path)
  end
end

---------------------------------------------------------------------------
-- Library, album and gallery

-- The first record of the list with exactly that title, else a new one: body (with
-- the title and a key of that kind) posted to the creation path.
local function findOrCreateByTitle(run, list, title, kind, create)
  local found = firstWithTitle(demand(Api.get(run.session, list.path), list.sentence), title)
  if found then
    return idOf(found)
  end
  create.body.operationKey = Api.operationKey(kind)
  create.body.title = title
  return (demandRecord(Api.post(run.session, create.path, create.body), create.sentence))
end

-- Answers the library id and whether it was new to the placement.
local function findOrCreateLibrary(run, placement, librarySet)
  if placement.libraryId then
    return placement.libraryId, false
  end
  local title = isText(placement.libraryTitle) and placement.libraryTitle or "Quillaron"
  return findOrCreateByTitle(run, { path = "/v1/lightroom/libraries", sentence = "Could not read the libraries" },
    title, "library", {
      path = "/v1/lightroom/libraries",
      body = { status = chosenStatus(setSettings(librarySet)) },
      sentence = "Could not create the library",
    }), true
end

-- An album found by title keeps its own kind: the kind is chosen only at creation.
local function findOrCreateAlbum(run, placement, libraryId, albumSet)
  if placement.albumId then
    return placement.albumId, false
  end
  local title = isText(placement.albumTitle) and placement.albumTitle or "Album"
  return findOrCreateByTitle(run, {
    path = Api.path("/v1/lightroom/libraries/%s/albums", libraryId),
    sentence = "Could not read the albums",
  }, title, "album", {
    path = "/v1/lightroom/albums",
    body = { libraryId = libraryId, kind = placement.albumKind or "standard",
      status = chosenStatus(setSettings(albumSet)) },
    sentence = "Could not create the album",
  }), true
end

local function findOrCreateGallery(run, libraryId, albumId, name, binding, settings)
  local galleries = demand(Api.get(run.session,
    Api.path("/v1/lightroom/libraries/%s/albums/%s/galleries", libraryId, albumId)), "Could not read the galleries")
  -- A bound gallery deleted in Studio is created again, found by title first.
  local boundId = Collections.galleryIdOf(binding)
  local gallery = boundId and findById(galleries, boundId) or firstWithTitle(galleries, name)
  if gallery then
    return gallery
  end
  -- Each field from the pending state, else as chosen: a gallery created again keeps
  -- the photographer's choice instead of the service's default.
  local pending = Collections.pendingState(settings) or {}
  local status = pending.status or chosenStatus(settings)
  local visibility = pending.visibility
  if not visibility and Collections.isVisibility(settings.visibility) then
    visibility = settings.visibility
  end
  local _, created = demandRecord(Api.post(run.session, "/v1/lightroom/galleries", {
    operationKey = Api.operationKey("gallery"),
    libraryId = libraryId,
    albumId = albumId,
    title = name,
    status = status,
    visibility = visibility,
  }), "Could not create the gallery")
  return created
end

local function reconcileGalleryState(run, catalog, collection, settings, gallery)
  local pending = Collections.pendingState(settings, gallery)
  if not pending then
    Catalog.recordCollectionState(catalog, collection, Collections.adoptState(settings, gallery))
    return gallery
  end
  local data = demand(Api.post(run.session, Api.path("/v1/lightroom/galleries/%s/state", idOf(gallery)), {
    operationKey = Api.operationKey("gallery-state"),
    status = pending.status,
    visibility = pending.visibility,
  }), "Could not change the gallery status")
  Catalog.recordCollectionState(catalog, collection, Collections.acceptedState(pending))
  if type(data) == "table" then
    data.id = idOf(data) or idOf(gallery)
    return data
  end
  return gallery
end

---------------------------------------------------------------------------
-- Versions and windows

-- Absent, empty and 0 go as null: a rating of 0 stars is no rating.
local function orNull(value)
  if value == nil or value == "" or value == 0 then
    return Json.null
  end
  return value
end

local function catalogMetadata(photo)
  local captured = photo:getRawMetadata("dateTimeOriginalISO8601")
  if not isText(captured) then
    captured = photo:getRawMetadata("dateTimeISO8601")
  end
  return {
    fileName = orNull(photo:getFormattedMetadata("fileName")),
    title = orNull(photo:getFormattedMetadata("title")),
    caption = orNull(photo:getFormattedMetadata("caption")),
    rating = orNull(photo:getRawMetadata("rating")),
    colorLabel = orNull(photo:getFormattedMetadata("label")),
    pickStatus = orNull(photo:getRawMetadata("pickStatus")),
    capturedAt = orNull(captured),
  }
end

-- Every rendered photo is declared, also when its bytes are already stored: a new
-- rating or label gives the same bytes, and the declaration carries the metadata.
local function declare(run, item)
  local key = Api.operationKey("version")
  local body = {
    operationKey = key,
    photoUid = item.photoUid,
    versionUid = item.versionUid,
    catalogUid = run.catalogUid,
    contentSha256 = item.contentSha256,
    sizeBytes = item.sizeBytes,
    contentType = "image/jpeg",
    exportSettings = item.exportSettings,
    isVirtualCopy = item.isVirtualCopy,
  }
  for k, v in pairs(item.metadata) do
    body[k] = v
  end
  demand(retrying(run, function()
    return Api.post(run.session, "/v1/lightroom/versions", body)
  end), "Could not declare the photo")
end

local function upload(run, item)
  local bytes = LrFileUtils.readFile(item.path)
  if type(bytes) ~= "string" then
    error("Could not upload the photo: cannot read file", 0)
  end
  demand(retrying(run, function()
    return Api.putBytes(run.session, Api.path("/v1/lightroom/versions/%s/content", item.versionUid), bytes,
      "image/jpeg")
  end), "Could not upload the photo")
end

local function missingVersions(run, window)
  local missing = {}
  for _, batch in ipairs(Plan.missingQueryBatches(Manifest.versionUids(window))) do
    -- The count runs one window behind; the service keeps the largest it was told.
    local data = demand(retrying(run, function()
      return Api.post(run.session, Api.path("/v1/lightroom/publications/%s/missing-versions", run.publicationId),
        { versionUids = batch, transferred = run.sent })
    end), "Could not check what is already uploaded")
    for uid in pairs(Plan.missingSet(type(data) == "table" and data.versionUids)) do
      missing[uid] = true
    end
  end
  return missing
end

local function transfer(run, window)
  local missing = missingVersions(run, window)
  local lanes = Plan.lanesOf(window, Plan.UPLOAD_LANES)
  local running, failure = #lanes, nil
  for _, lane in ipairs(lanes) do
    run.startTask(function()
      for _, item in ipairs(lane) do
        if failure then
          break
        end
        local ok, err = LrFunctionContext.pcallWithContext("Quillaron upload", function()
          declare(run, item)
          if missing[item.versionUid] then
            upload(run, item)
          end
        end)
        if not ok and not failure then
          failure = tostring(err)
        end
      end
      running = running - 1
    end, "Quillaron upload")
  end
  while running > 0 do
    run.yield()
  end
  if failure then
    error(failure, 0)
  end
end

local function sendWindow(run)
  local window = run.window
  run.window = {}
  local ok, err = LrFunctionContext.pcallWithContext("Quillaron window", function()
    transfer(run, window)
  end)
  for _, item in ipairs(window) do
    deleteFile(item.path)
  end
  if not ok then
    error(err, 0)
  end
  for _, item in ipairs(window) do
    run.rendered[item.photoUid] = { versionUid = item.versionUid, contentSha256 = item.contentSha256 }
    run.sent = run.sent + 1
    run.transferred[#run.transferred + 1] = item
  end
end

local function addRendition(run, rendition, uid, name, path)
  local digest, problem = Digest.ofFile(path)
  local size
  if digest then
    -- An empty or unreadable file is this photo's failure, not the whole publish's.
    size, problem = Digest.sizeOfFile(path)
  end
  if not digest or not size then
    run.failed[uid] = true
    run.skipped[#run.skipped + 1] = name .. " — " .. tostring(problem)
    deleteFile(path)
    return
  end
  local photo = rendition.photo
  run.window[#run.window + 1] = {
    rendition = rendition,
    photoUid = uid,
    versionUid = Manifest.versionUid(uid, digest),
    contentSha256 = digest,
    sizeBytes = size,
    path = path,
    isVirtualCopy = photo:getRawMetadata("isVirtualCopy") == true,
    metadata = catalogMetadata(photo),
    exportSettings = run.exportSettings,
  }
  if #run.window >= Plan.TRANSFER_WINDOW then
    sendWindow(run)
  end
end

local function fileNameOf(photo)
  local name = photo:getFormattedMetadata("fileName")
  return isText(name) and name or "?"
end

local function sendManifest(run, entries)
  local items = Manifest.build(entries)
  for index, chunk in ipairs(Manifest.chunk(items)) do
    local key = Api.operationKey("manifest")
    demand(retrying(run, function()
      return Api.post(run.session, Api.path("/v1/lightroom/publications/%s/manifest", run.publicationId), {
        operationKey = key, chunkIndex = index - 1, items = chunk, transferred = run.sent,
      })
    end), "Could not save the photo list")
  end
end

---------------------------------------------------------------------------
-- The run

-- hooks (optional): sleep, startTask and yield in place of the SDK's.
function M.run(exportContext, hooks)
  hooks = hooks or {}
  local run = {
    sleep = hooks.sleep or LrTasks.sleep,
    startTask = hooks.startTask or LrTasks.startAsyncTask,
    yield = hooks.yield or LrTasks.yield,
    rendered = {}, sent = 0, skipped = {}, failed = {}, window = {}, transferred = {},
  }
  local serviceSettings = exportContext.propertyTable
  run.session = Auth.session(serviceSettings)
  if not run.session then
    error(M.NO_TOKEN, 0)
  end
  local info = exportContext.publishedCollectionInfo
  local placement = Collections.placementOf(info)
  if not placement.ok then
    error(placement.message, 0)
  end
  local catalog = LrApplication.activeCatalog()
  local collection = exportContext.publishedCollection
  run.catalogUid = Catalog.catalogUid(catalog)
  local summary = collection:getCollectionInfoSummary() or {}
  -- The export context's collection info does not carry the settings.
  local settings = info.collectionSettings or summary.collectionSettings or {}
  local binding = { collectionSettings = settings, remoteId = info.remoteId or summary.remoteId }
  local albumSet = collection:getParent()
  local librarySet = albumSet and albumSet:getParent()

  demand(Api.post(run.session, "/v1/lightroom/catalogs", {
    operationKey = Api.operationKey("catalog"),
    catalogUid = run.catalogUid,
    name = catalogName(catalog),
    deviceId = run.catalogUid,
  }), "Could not register the catalog")

  local libraryId, newLibrary = findOrCreateLibrary(run, placement, librarySet)
  local albumId, newAlbum = findOrCreateAlbum(run, placement, libraryId, albumSet)
  -- The next publish needs no lookups.
  if newLibrary and librarySet then
    Catalog.recordCollectionSetRemoteId(catalog, librarySet, libraryId)
  end
  if newAlbum and albumSet then
    Catalog.recordCollectionSetRemoteId(catalog, albumSet, albumId)
  end

  local name = isText(info.name) and info.name or "Gallery"
  local gallery = findOrCreateGallery(run, libraryId, albumId, name, binding, settings)
  gallery = reconcileGalleryState(run, catalog, collection, settings, gallery)
  local galleryId = idOf(gallery)

  -- Read now, after removals were applied.
  local photos = collection:getPhotos()
  local count = #photos
  -- Sent unchanged at creation and at activation: a publish that started before
  -- somebody else's landed loses.
  local baseRevision, basePublication = gallery.revision, gallery.currentPublicationId
  run.publicationId = demandRecord(Api.post(run.session, Api.path("/v1/lightroom/galleries/%s/publications", galleryId), {
    operationKey = Api.operationKey("publication"),
    galleryId = galleryId,
    catalogUid = run.catalogUid,
    baseGalleryRevision = baseRevision,
    basePublicationId = basePublication,
    itemCount = count,
    notifyRecipients = Collections.notifyRecipients(settings, serviceSettings),
  }), "Could not start the publication")

  -- Before the renditions are asked for: the only order the SDK accepts.
  local progress = exportContext:configureProgress({ title = Plan.progressCaption(0, count) })

  -- Every photo needs an identity to appear in the manifest, not only those rendered now.
  local uids = Catalog.assignPhotoUids(catalog, photos)

  local current = demand(Api.get(run.session, Api.path("/v1/lightroom/galleries/%s/manifest", galleryId)),
    "Could not read the current gallery")
  local stored = {}
  for _, item in ipairs(listOf(type(current) == "table" and current.items)) do
    if type(item) == "table" and isText(item.photoUid) and isText(item.versionUid) then
      stored[item.photoUid] = { versionUid = item.versionUid, contentSha256 = Manifest.shaOf(item.versionUid) }
    end
  end

  run.exportSettings = Plan.exportSettingsOf(serviceSettings)
  for _, rendition in exportContext:renditions({ stopIfCanceled = true }) do
    local photo = rendition.photo
    local uid = uids[photo.localIdentifier]
    local name = fileNameOf(photo)
    local rendered, pathOrMessage = rendition:waitForRender()
    if not rendered then
      if uid then
        run.failed[uid] = true
      end
      run.skipped[#run.skipped + 1] = name .. " — " .. tostring(pathOrMessage or "rendering failed")
    elseif not uid then
      run.skipped[#run.skipped + 1] = name .. " — photo without a Quillaron identifier"
      deleteFile(pathOrMessage)
    else
      addRendition(run, rendition, uid, name, pathOrMessage)
    end
    progress:setCaption(Plan.progressCaption(run.sent + #run.window, count))
  end

  if progress:isCanceled() then
    for _, item in ipairs(run.window) do
      deleteFile(item.path)
    end
    error(M.CANCELLED, 0)
  end
  if #run.window > 0 then
    sendWindow(run)
  end

  -- A photo that was to be rendered again and was not must not go out with its old version.
  local usable = {}
  for uid, version in pairs(stored) do
    if not run.failed[uid] then
      usable[uid] = version
    end
  end
  local order = {}
  for i, photo in ipairs(photos) do
    order[i] = { photoUid = uids[photo.localIdentifier], name = fileNameOf(photo) }
  end
  local entries, missing = Plan.targetManifest(order, run.rendered, usable)
  for _, missingName in ipairs(missing) do
    run.skipped[#run.skipped + 1] = missingName .. " — no uploaded version"
  end
  local refusal = Plan.activationRefusal(count, entries)
  if refusal then
    error(refusal, 0)
  end

  sendManifest(run, entries)
  local activateKey = Api.operationKey("activate")
  demand(retrying(run, function()
    return Api.post(run.session, Api.path("/v1/lightroom/publications/%s/activate", run.publicationId), {
      operationKey = activateKey, baseGalleryRevision = baseRevision, basePublicationId = basePublication,
    })
  end), "Could not publish the gallery")

  exportContext.exportSession:recordRemoteCollectionId(galleryId)
  -- Only once the publication is active: a photo marked published in Lightroom is not
  -- rendered again, so marking it for a publication that never became active would
  -- leave it out of every later one.
  for _, item in ipairs(run.transferred) do
    item.rendition:recordPublishedPhotoId(item.photoUid)
  end

  local bindingKey = Api.operationKey("binding")
  demand(retrying(run, function()
    return Api.post(run.session, "/v1/lightroom/bindings", {
      operationKey = bindingKey,
      catalogUid = run.catalogUid,
      localCollectionId = tostring(collection.localIdentifier),
      kind = "gallery",
      targetId = galleryId,
    })
  end), "Could not save the collection binding")

  return { galleryId = galleryId, published = #entries, skipped = run.skipped }
end

-- Lightroom runs the publish flow only when something must be rendered, so a removal
-- alone would never reach the gallery. No bytes move: the service writes the next
-- publication out of the current one.
function M.withdraw(serviceSettings, photoUids, localCollectionId)
  if type(photoUids) ~= "table" or #photoUids == 0 or localCollectionId == nil then
    return
  end
  local catalog = LrApplication.activeCatalog()
  local collection = catalog:getPublishedCollectionByLocalIdentifier(localCollectionId)
  local galleryId = collection and Collections.galleryIdOf(collection:getCollectionInfoSummary())
  if not galleryId then
    return
  end
  local session = Auth.session(serviceSettings)
  if not session then
    error(M.NO_TOKEN, 0)
  end
  local catalogUid = Catalog.catalogUid(catalog)
  for _, slice in ipairs(Manifest.chunk(photoUids, M.WITHDRAW_MAX_ITEMS)) do
    demand(Api.post(session, Api.path("/v1/lightroom/galleries/%s/withdraw", galleryId), {
      operationKey = Api.operationKey("withdraw"), catalogUid = catalogUid, photoUids = slice,
    }), "Could not remove the photos from the gallery")
  end
end

return M
