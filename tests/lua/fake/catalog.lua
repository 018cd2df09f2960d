--[[
A fake Lightroom catalogue: photos with the plug-in's fields and raw metadata,
published collection sets and collections, and the two write gates.

Strict where Lightroom is: a write outside a gate raises, gates do not nest, the
private gate admits only the plug-in's own fields, and collection settings take only
text, numbers and booleans. A busy catalogue makes a gate wait for its time-out on
the virtual clock and answer "aborted" without running anything.
]]

local observable = require "fake.observable"

local M = {}

local env

function M.attach(environment)
  env = environment
end

local function declaredFields(pluginDir)
  local definition = dofile(pluginDir .. "/QuillaronMetadataDefinition.lua")
  local fields = {}
  for _, f in ipairs(definition.metadataFieldsForPhotos) do
    fields[f.id] = true
  end
  return fields
end

local function pluginIdOf(plugin)
  if type(plugin) == "table" then
    return plugin.id
  end
  return plugin
end

local Catalog, Photo, PublishedSet, PublishedCollection = {}, {}, {}, {}
Catalog.__index, Photo.__index, PublishedSet.__index, PublishedCollection.__index =
  Catalog, Photo, PublishedSet, PublishedCollection
local PublishService, PublishedPhoto, Collection = {}, {}, {}
PublishService.__index, PublishedPhoto.__index, Collection.__index = PublishService, PublishedPhoto, Collection

-- The constants among a catalogue's active sources (the rest are objects).
M.SOURCE_CONSTANTS = { "kAllPhotos", "kQuickCollectionIdentifier", "kPreviousImport", "kTargetCollection" }

-- Opens a catalogue and makes it the active one.
function M.open(options)
  options = options or {}
  local S = env.state()
  local catalog = setmetatable({
    path = options.path or "/Users/photographer/Pictures/Lightroom/Lightroom Catalog.lrcat",
    busy = false,
    gates = {},
    writes = {},
    photos = {},
    nextId = 1000,
    openGate = nil,
    pluginId = _PLUGIN.id,
    fields = declaredFields(_PLUGIN.path),
    nodes = {},
    services = {},
    activeSources = {},
  }, Catalog)
  for _, constant in ipairs(M.SOURCE_CONSTANTS) do
    catalog[constant] = constant
  end
  S.catalog = catalog
  return catalog
end

function Catalog:getPath()
  return self.path
end

function Catalog:type()
  return "LrCatalog"
end

function Catalog:newId()
  self.nextId = self.nextId + 1
  return self.nextId
end

local function gate(catalog, kind, name, func, timeoutParams, what)
  if catalog.openGate then
    error(what .. ": already inside a write gate (" .. tostring(catalog.openGate.name) .. ")", 3)
  end
  env.yieldToScheduler(what)
  assert(type(func) == "function", what .. ": a function is needed")
  local record = { kind = kind, name = name, timeout = timeoutParams and timeoutParams.timeout }
  table.insert(catalog.gates, record)
  if catalog.busy then
    env.yieldToScheduler(what, { sleep = record.timeout or 0 })
    record.outcome = "aborted"
    return "aborted"
  end
  catalog.openGate = record
  -- A plain pcall: the work inside a gate cannot yield.
  local ok, err = pcall(func, { gate = record })
  catalog.openGate = nil
  if not ok then
    record.outcome = "failed"
    error(err, 0)
  end
  record.outcome = "executed"
  return "executed"
end

function Catalog:withPrivateWriteAccessDo(func, timeoutParams)
  return gate(self, "private", nil, func, timeoutParams, "LrCatalog:withPrivateWriteAccessDo")
end

function Catalog:withWriteAccessDo(actionName, func, timeoutParams)
  assert(type(actionName) == "string", "LrCatalog:withWriteAccessDo: an action name is needed")
  return gate(self, "full", actionName, func, timeoutParams, "LrCatalog:withWriteAccessDo")
end

local function requireGate(catalog, what, needsFull)
  local open = catalog.openGate
  if not open then
    error(what .. ": must be called inside a catalog write gate", 3)
  end
  if needsFull and open.kind == "private" then
    error(what .. ": not allowed with private write access", 3)
  end
end

---------------------------------------------------------------------------
-- Photos

-- options: uuid, isVirtualCopy, master (a photo), fields (plug-in field values),
-- raw and formatted (further metadata).
function Catalog:addPhoto(options)
  options = options or {}
  local photo = setmetatable({
    catalog = self,
    localIdentifier = self:newId(),
    fields = {},
    raw = {},
    formatted = {},
  }, Photo)
  for k, v in pairs(options.fields or {}) do
    photo.fields[k] = v
  end
  for k, v in pairs(options.raw or {}) do
    photo.raw[k] = v
  end
  for k, v in pairs(options.formatted or {}) do
    photo.formatted[k] = v
  end
  photo.raw.uuid = options.uuid
  photo.raw.isVirtualCopy = options.isVirtualCopy == true
  photo.raw.masterPhoto = options.master
  table.insert(self.photos, photo)
  return photo
end

function Photo:type()
  return "LrPhoto"
end

local function checkField(photo, what, plugin, fieldId)
  if pluginIdOf(plugin) ~= photo.catalog.pluginId then
    return what .. ": plug-in " .. tostring(pluginIdOf(plugin)) .. " is not this plug-in"
  end
  if not photo.catalog.fields[fieldId] then
    return what .. ": field " .. tostring(fieldId) .. " is not declared by the plug-in"
  end
  return nil
end

function Photo:getPropertyForPlugin(plugin, fieldId, version, noThrow)
  local problem = checkField(self, "LrPhoto:getPropertyForPlugin", plugin, fieldId)
  local value = self.fields[fieldId]
  if not problem and value == nil then
    problem = "LrPhoto:getPropertyForPlugin: field " .. fieldId .. " has no value"
  end
  if problem then
    if noThrow then
      return nil
    end
    error(problem, 2)
  end
  return value
end

function Photo:setPropertyForPlugin(plugin, fieldId, value)
  requireGate(self.catalog, "LrPhoto:setPropertyForPlugin", false)
  local problem = checkField(self, "LrPhoto:setPropertyForPlugin", plugin, fieldId)
  if problem then
    error(problem, 2)
  end
  assert(value == nil or type(value) == "string", "LrPhoto:setPropertyForPlugin: the fields hold text")
  self.fields[fieldId] = value
  table.insert(self.catalog.writes, { photo = self.localIdentifier, field = fieldId, value = value })
end

function Photo:getRawMetadata(key)
  return self.raw[key]
end

-- The values Lightroom takes for the keys the plug-in writes.
local RAW_VALUES = {
  colorNameForLabel = { red = true, yellow = true, green = true, blue = true, purple = true, none = true },
  pickStatus = { [-1] = true, [0] = true, [1] = true },
}

function Photo:setRawMetadata(key, value)
  requireGate(self.catalog, "LrPhoto:setRawMetadata", true)
  if RAW_VALUES[key] and not RAW_VALUES[key][value] then
    error("LrPhoto:setRawMetadata: " .. tostring(value) .. " is not a value of " .. key, 2)
  end
  self.raw[key] = value
  table.insert(self.catalog.writes, { photo = self.localIdentifier, raw = key, value = value })
end

function Photo:getFormattedMetadata(key)
  return self.formatted[key]
end

---------------------------------------------------------------------------
-- Published collection sets and collections

local function parentsOf(node)
  local chain = {}
  local parent = node.parent
  while parent do
    table.insert(chain, 1, {
      localCollectionId = parent.localIdentifier,
      name = parent.name,
      remoteCollectionId = parent.remoteId,
    })
    parent = parent.parent
  end
  return chain
end

local function checkSettings(settings)
  for k, v in pairs(settings) do
    assert(type(k) == "string", "collection settings: keys must be text")
    local kind = type(v)
    assert(kind == "string" or kind == "number" or kind == "boolean",
      "collection settings: values may only be text, numbers or booleans (" .. k .. " is a " .. kind .. ")")
  end
end

local function newNode(catalog, class, options)
  local settings = {}
  for k, v in pairs(options.settings or {}) do
    settings[k] = v
  end
  local node = setmetatable({
    catalog = catalog,
    localIdentifier = catalog:newId(),
    name = options.name,
    parent = options.parent,
    service = options.service or (options.parent and options.parent.service),
    remoteId = options.remoteId,
    settings = settings,
    isDefault = options.isDefault == true,
    photos = {},
    published = {},
  }, class)
  table.insert(catalog.nodes, node)
  for _, photo in ipairs(options.photos or {}) do
    table.insert(node.photos, photo)
  end
  return node
end

-- options: name, parent (a set), service, remoteId, settings
function Catalog:addPublishedCollectionSet(options)
  return newNode(self, PublishedSet, options or {})
end

-- options: name, parent (a set), service, remoteId, settings, isDefault, photos
function Catalog:addPublishedCollection(options)
  return newNode(self, PublishedCollection, options or {})
end

-- An ordinary (not published) collection, smart or not: options name, smart.
function Catalog:addCollection(options)
  options = options or {}
  return setmetatable({ name = options.name, smart = options.smart == true }, Collection)
end

function Collection:type()
  return "LrCollection"
end

function Collection:isSmartCollection()
  return self.smart
end

-- options: name, pluginId (this plug-in by default), settings (the publish settings)
function Catalog:addPublishService(options)
  options = options or {}
  local service = setmetatable({
    catalog = self,
    localIdentifier = self:newId(),
    name = options.name or "Quillaron",
    pluginId = options.pluginId or self.pluginId,
    settings = observable.new(options.settings or {}),
  }, PublishService)
  table.insert(self.services, service)
  return service
end

function Catalog:getPublishServices(pluginId)
  local list = {}
  for _, service in ipairs(self.services) do
    if pluginId == nil or service.pluginId == pluginId then
      list[#list + 1] = service
    end
  end
  return list
end

function Catalog:getActiveSources()
  local list = {}
  for i, source in ipairs(self.activeSources) do
    list[i] = source
  end
  return list
end

function Catalog:findPhotosWithProperty(pluginId, fieldId, version)
  local found = {}
  for _, photo in ipairs(self.photos) do
    if pluginIdOf(pluginId) == self.pluginId and photo.fields[fieldId] ~= nil then
      found[#found + 1] = photo
    end
  end
  return found
end

function Catalog:getPublishedCollectionByLocalIdentifier(localId)
  for _, node in ipairs(self.nodes) do
    if getmetatable(node) == PublishedCollection and node.localIdentifier == localId then
      return node
    end
  end
  return nil
end

local function childrenOf(catalog, parent, service, class)
  local list = {}
  for _, node in ipairs(catalog.nodes) do
    if getmetatable(node) == class and node.parent == parent and (parent ~= nil or node.service == service) then
      list[#list + 1] = node
    end
  end
  return list
end

function PublishService:type()
  return "LrPublishService"
end

function PublishService:getName()
  return self.name
end

function PublishService:getPluginId()
  return self.pluginId
end

function PublishService:getPublishSettings()
  return self.settings
end

function PublishService:getChildCollectionSets()
  return childrenOf(self.catalog, nil, self, PublishedSet)
end

function PublishService:getChildCollections()
  return childrenOf(self.catalog, nil, self, PublishedCollection)
end

-- Like Lightroom: a sibling of the same kind and name is returned when canReturnPrior
-- is set, and otherwise nothing is made (nil).
local function create(service, class, what, name, parent, canReturnPrior)
  requireGate(service.catalog, what, true)
  assert(type(name) == "string" and name ~= "", what .. ": a name is needed")
  for _, sibling in ipairs(childrenOf(service.catalog, parent, service, class)) do
    if sibling.name == name then
      if canReturnPrior then
        return sibling
      end
      return nil
    end
  end
  local node = newNode(service.catalog, class, { name = name, parent = parent, service = service })
  service.catalog.created = service.catalog.created or {}
  table.insert(service.catalog.created, node)
  return node
end

function PublishService:createPublishedCollectionSet(name, parent, canReturnPrior)
  return create(self, PublishedSet, "LrPublishService:createPublishedCollectionSet", name, parent, canReturnPrior)
end

function PublishService:createPublishedCollection(name, parent, canReturnPrior)
  return create(self, PublishedCollection, "LrPublishService:createPublishedCollection", name, parent, canReturnPrior)
end

for _, class in ipairs({ PublishedSet, PublishedCollection }) do
  function class:getName()
    return self.name
  end
  function class:getRemoteId()
    return self.remoteId
  end
  function class:getParent()
    return self.parent
  end
  function class:getService()
    return self.service
  end
  function class:setRemoteId(remoteId)
    requireGate(self.catalog, "setRemoteId", true)
    self.remoteId = remoteId
  end
end

function PublishedSet:getChildCollectionSets()
  return childrenOf(self.catalog, self, nil, PublishedSet)
end

function PublishedSet:getChildCollections()
  return childrenOf(self.catalog, self, nil, PublishedCollection)
end

function PublishedCollection:getPhotos()
  local list = {}
  for i, photo in ipairs(self.photos) do
    list[i] = photo
  end
  return list
end

-- Test side: Lightroom's record that a photo of the collection is published.
function PublishedCollection:markPublished(photo, remoteId)
  local found = false
  for _, p in ipairs(self.photos) do
    found = found or p == photo
  end
  if not found then
    table.insert(self.photos, photo)
  end
  for _, entry in ipairs(self.published) do
    if entry.photo == photo then
      entry.remoteId = remoteId
      return
    end
  end
  table.insert(self.published, setmetatable({ photo = photo, remoteId = remoteId }, PublishedPhoto))
end

function PublishedCollection:getPublishedPhotos()
  local list = {}
  for i, entry in ipairs(self.published) do
    list[i] = entry
  end
  return list
end

function PublishedCollection:addPhotoByRemoteId(photo, remoteId, remoteUrl, wasPublished)
  requireGate(self.catalog, "LrPublishedCollection:addPhotoByRemoteId", true)
  assert(getmetatable(photo) == Photo, "LrPublishedCollection:addPhotoByRemoteId: a photo is needed")
  assert(type(remoteId) == "string", "LrPublishedCollection:addPhotoByRemoteId: the remote id is text")
  self:markPublished(photo, remoteId)
  table.insert(self.catalog.writes, { photo = photo.localIdentifier, addedByRemoteId = remoteId,
    url = remoteUrl, wasPublished = wasPublished })
end

function PublishedPhoto:type()
  return "LrPublishedPhoto"
end

function PublishedPhoto:getPhoto()
  return self.photo
end

function PublishedPhoto:getRemoteId()
  return self.remoteId
end

function PublishedSet:type()
  return "LrPublishedCollectionSet"
end

function PublishedCollection:type()
  return "LrPublishedCollection"
end

local function summary(node)
  return {
    name = node.name,
    parents = parentsOf(node),
    remoteId = node.remoteId,
    collectionSettings = observable.new(node.settings),
  }
end

function PublishedSet:getCollectionSetInfoSummary()
  return summary(self)
end

function PublishedCollection:getCollectionInfoSummary()
  local info = summary(self)
  info.isDefaultCollection = self.isDefault
  return info
end

local function replaceSettings(node, what, settings)
  requireGate(node.catalog, what, true)
  checkSettings(settings)
  local copy = {}
  for k, v in pairs(settings) do
    copy[k] = v
  end
  node.settings = copy
end

function PublishedSet:setCollectionSetSettings(settings)
  replaceSettings(self, "LrPublishedCollectionSet:setCollectionSetSettings", settings)
end

function PublishedCollection:setCollectionSettings(settings)
  replaceSettings(self, "LrPublishedCollection:setCollectionSettings", settings)
end

return M
