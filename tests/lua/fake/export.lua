--[[
The export context Lightroom hands processRenderedPhotos, with the shapes of the SDK:
propertyTable, publishService, publishedCollection, publishedCollectionInfo (without
the collection settings, as in Lightroom), exportSession (countRenditions,
recordRemoteCollectionId), configureProgress (a scope with setCaption and isCanceled)
and renditions{ stopIfCanceled = true }, whose renditions wait for their render and
record the published photo's id.

Each scenario scripts what Lightroom renders:
  fake.export.context{
    service = ..., collection = ...,
    exportSettings = { LR_jpeg_quality = 0.8, ... },
    renditions = { { photo = p, bytes = "..." }, { photo = q, failure = "Disk full" } },
    cancelAfter = n,   -- the photographer cancels once n renditions were handed out
  }
Rendered files are real temporary files; fake.cleanup() removes what is left of them.
]]

local observable = require "fake.observable"

local M = {}

local env

function M.attach(environment)
  env = environment
end

local function writeFile(bytes)
  local path = os.tmpname()
  local f = assert(io.open(path, "wb"))
  f:write(bytes)
  f:close()
  table.insert(env.state().createdFiles, path)
  return path
end
M.writeFile = writeFile

local function parentsOf(collection)
  return collection:getCollectionInfoSummary().parents
end

function M.context(script)
  local collection = assert(script.collection, "fake.export.context: a collection is needed")
  local service = script.service or collection:getService()
  local values = {}
  for k, v in service:getPublishSettings():pairs() do
    values[k] = v
  end
  for k, v in pairs(script.exportSettings or {}) do
    values[k] = v
  end
  local list = script.renditions or {}

  local record = {
    progress = nil,
    captions = {},
    remoteCollectionId = nil,
    publishedPhotoIds = {}, -- { photo, id } in the order they were recorded
    rendered = {},          -- paths of the files rendered
  }
  local context = {
    propertyTable = observable.new(values),
    publishService = service,
    publishedCollection = collection,
    publishedCollectionInfo = {
      name = collection.name,
      remoteId = collection.remoteId,
      isDefaultCollection = collection.isDefault,
      parents = parentsOf(collection),
    },
    record = record,
  }

  local session = {}
  function session:countRenditions()
    return #list
  end
  function session:recordRemoteCollectionId(id)
    assert(type(id) == "string", "recordRemoteCollectionId: the id is text")
    record.remoteCollectionId = id
    collection.remoteId = id
  end
  context.exportSession = session

  local canceled = false
  function context:configureProgress(params)
    assert(self == context, "configureProgress: call it with a colon")
    assert(type(params) == "table" and type(params.title) == "string", "configureProgress: a title is needed")
    assert(not record.renditionsAsked, "configureProgress: must come before the renditions are asked for")
    record.progress = { title = params.title }
    local scope = {}
    function scope:setCaption(text)
      table.insert(record.captions, text)
    end
    function scope:isCanceled()
      return canceled
    end
    function scope:setPortionComplete() end
    function scope:done() end
    return scope
  end

  local function newRendition(entry)
    local rendition = { photo = entry.photo }
    for _, published in ipairs(collection:getPublishedPhotos()) do
      if published:getPhoto() == entry.photo then
        rendition.publishedPhotoId = published:getRemoteId()
      end
    end
    function rendition:waitForRender()
      env.yieldToScheduler("LrExportRendition:waitForRender")
      if entry.failure then
        return false, entry.failure
      end
      local path = writeFile(entry.bytes or "")
      table.insert(record.rendered, path)
      return true, path
    end
    function rendition:recordPublishedPhotoId(id)
      assert(type(id) == "string", "recordPublishedPhotoId: the id is text")
      table.insert(record.publishedPhotoIds, { photo = entry.photo, id = id })
      collection:markPublished(entry.photo, id)
    end
    return rendition
  end

  function context:renditions(params)
    assert(self == context, "renditions: call it with a colon")
    assert(record.progress, "renditions: configureProgress must be called first")
    record.renditionsAsked = true
    local stopIfCanceled = type(params) == "table" and params.stopIfCanceled
    local i = 0
    return function()
      if script.cancelAfter and i >= script.cancelAfter then
        canceled = true
      end
      if canceled and stopIfCanceled then
        return nil
      end
      i = i + 1
      if i > #list then
        return nil
      end
      return i, newRendition(list[i])
    end
  end

  return context
end

-- Removes the rendered files the plug-in left behind.
function M.cleanup(state)
  for _, path in ipairs(state.createdFiles or {}) do
    os.remove(path)
  end
  state.createdFiles = {}
end

return M
