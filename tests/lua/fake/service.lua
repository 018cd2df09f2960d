--[[
A scripted Quillaron service behind the fake LrHttp: the plug-in's calls under
"/v1/lightroom/" against an in-memory studio of libraries, albums, galleries,
publications and stored versions. It holds the plug-in to the wire protocol (bodies,
limits, byte lengths and digests of transfers, dense positions, the comparison
inputs at activation) and answers as the service does, repeated operation keys
included. Tests read its log and inject faults:

  local svc = fake.service.start({ origin = ORIGIN, token = TOKEN })
  svc:fail("^POST /v1/lightroom/publications/[^/]+/manifest$", { status = 429, ... }, 1)
  ... run the plug-in ...
  svc:paths()          -- { "POST /v1/lightroom/catalogs", "GET /v1/lightroom/libraries", ... }
]]

local http = require "fake.http"
local sha256 = require "fake.sha256"

local M = {}

-- The plug-in's own codec, as loaded for the current test (the runner loads the
-- plug-in afresh for every test, sentinels included).
local function Json()
  return require "QuillaronJson"
end

local Service = {}
Service.__index = Service

local function refuse(status, code, message)
  error({ refusal = true, status = status, code = code, message = message }, 0)
end

local function need(condition, message)
  if not condition then
    refuse(400, "VALIDATION_FAILED", message)
  end
end

local function isText(v)
  return type(v) == "string" and v ~= ""
end

local function isWhole(v)
  return type(v) == "number" and v == math.floor(v) and v >= 0
end

local function isUid(v)
  return type(v) == "string" and #v == 32 and v:find("^[0-9a-f]+$") ~= nil
end

local function isSha(v)
  return type(v) == "string" and #v == 64 and v:find("^[0-9a-f]+$") ~= nil
end

local function isList(v, max)
  if type(v) ~= "table" then
    return false
  end
  local n = 0
  for k in pairs(v) do
    if type(k) ~= "number" then
      return false
    end
    n = n + 1
  end
  return n == #v and (not max or n <= max)
end

-- A decoded null and an absent value are both "none".
local function plain(v)
  if v == Json().null then
    return nil
  end
  return v
end

local function list(t)
  if #t == 0 then
    return Json().EMPTY_ARRAY
  end
  return t
end

function M.start(options)
  options = options or {}
  local svc = setmetatable({
    origin = options.origin or "https://api.example.test",
    token = options.token,
    libraries = {}, albums = {}, galleries = {}, publications = {}, versions = {},
    catalogs = {}, bindings = {}, withdrawals = {}, renames = {},
    feedback = {}, approvals = {}, highlights = {},
    log = {}, faults = {}, keys = {}, counter = 0,
  }, Service)
  http.handle(function(request)
    return svc:handle(request)
  end)
  return svc
end

function Service:newId(prefix)
  self.counter = self.counter + 1
  return prefix .. "-" .. self.counter
end

---------------------------------------------------------------------------
-- Seeding and reading the studio

function Service:addLibrary(fields)
  local library = { id = fields.id or self:newId("lib"), title = fields.title, status = fields.status or "published" }
  table.insert(self.libraries, library)
  return library
end

function Service:addAlbum(fields)
  local album = { id = fields.id or self:newId("alb"), libraryId = fields.libraryId, title = fields.title,
    kind = fields.kind or "standard", status = fields.status or "published" }
  table.insert(self.albums, album)
  return album
end

function Service:addGallery(fields)
  local gallery = {
    id = fields.id or self:newId("gal"), libraryId = fields.libraryId, albumId = fields.albumId, title = fields.title,
    status = fields.status or "published", visibility = fields.visibility or "public", revision = fields.revision or 1,
    currentPublicationId = nil,
  }
  table.insert(self.galleries, gallery)
  return gallery
end

local function find(t, id)
  for _, x in ipairs(t) do
    if x.id == id then
      return x
    end
  end
  return nil
end

function Service:gallery(id)
  return find(self.galleries, id)
end

-- The items of a gallery's active publication.
function Service:currentItems(galleryId)
  local gallery = self:gallery(galleryId)
  local publication = gallery and gallery.currentPublicationId and self.publications[gallery.currentPublicationId]
  return publication and publication.items or {}
end

-- "METHOD /path" of every request, in order.
function Service:paths()
  local out = {}
  for i, entry in ipairs(self.log) do
    out[i] = entry.method .. " " .. entry.path
  end
  return out
end

function Service:requests(pattern)
  local out = {}
  for _, entry in ipairs(self.log) do
    if (entry.method .. " " .. entry.path):find(pattern) then
      out[#out + 1] = entry
    end
  end
  return out
end

-- The next `times` requests matching the pattern ("METHOD /path") get this answer
-- instead of being handled.
function Service:fail(pattern, answer, times)
  table.insert(self.faults, { pattern = pattern, answer = answer, times = times or 1 })
end

---------------------------------------------------------------------------
-- Handling

local function galleryRecord(g)
  return {
    id = g.id, title = g.title, status = g.status, visibility = g.visibility, revision = g.revision,
    currentPublicationId = g.currentPublicationId or Json().null,
  }
end

local STATUSES = { draft = true, published = true, hidden = true, archived = true }
local VISIBILITIES = { public = true, private = true }

local function optional(value, allowed, name)
  value = plain(value)
  need(value == nil or allowed[value], name .. " is not allowed")
  return value
end

local function checkItem(item)
  need(type(item) == "table", "items must be objects")
  need(isUid(item.photoUid), "photoUid must be a photo uid")
  need(isText(item.versionUid) and item.versionUid == item.photoUid .. ":" .. tostring(item.contentSha256),
    "versionUid must be the photo uid and the digest")
  need(isSha(item.contentSha256), "contentSha256 must be 64 hex digits")
  need(isWhole(item.position), "position must be a whole number")
  need(type(item.downloadEnabled) == "boolean", "downloadEnabled must be a boolean")
end

local routes = {}

local function route(method, pattern, handler)
  table.insert(routes, { method = method, pattern = pattern, handler = handler })
end

route("POST", "^/v1/lightroom/catalogs$", function(svc, body)
  need(isText(body.catalogUid) and body.deviceId == body.catalogUid, "catalogUid and deviceId")
  need(isText(body.name), "name")
  svc.catalogs[body.catalogUid] = body.name
  return 200, { id = body.catalogUid }
end)

route("GET", "^/v1/lightroom/libraries$", function(svc)
  local out = {}
  for _, l in ipairs(svc.libraries) do
    out[#out + 1] = { id = l.id, title = l.title }
  end
  return 200, list(out)
end)

route("POST", "^/v1/lightroom/libraries$", function(svc, body)
  need(isText(body.title), "title")
  local library = svc:addLibrary({ title = body.title, status = optional(body.status, STATUSES, "status") })
  return 201, { id = library.id, title = library.title }
end)

route("GET", "^/v1/lightroom/libraries/([^/]+)/albums$", function(svc, body, libraryId)
  if not find(svc.libraries, libraryId) then
    refuse(404, "NOT_FOUND", "No such library")
  end
  local out = {}
  for _, a in ipairs(svc.albums) do
    if a.libraryId == libraryId then
      out[#out + 1] = { id = a.id, title = a.title }
    end
  end
  return 200, list(out)
end)

route("POST", "^/v1/lightroom/albums$", function(svc, body)
  need(find(svc.libraries, body.libraryId), "libraryId")
  need(isText(body.title), "title")
  need(body.kind == "standard" or body.kind == "approval", "kind")
  local album = svc:addAlbum({ libraryId = body.libraryId, title = body.title, kind = body.kind,
    status = optional(body.status, STATUSES, "status") })
  return 201, { id = album.id, title = album.title }
end)

route("GET", "^/v1/lightroom/libraries/([^/]+)/albums/([^/]+)/galleries$", function(svc, body, libraryId, albumId)
  local album = find(svc.albums, albumId)
  if not album or album.libraryId ~= libraryId then
    refuse(404, "NOT_FOUND", "No such album")
  end
  local out = {}
  for _, g in ipairs(svc.galleries) do
    if g.albumId == albumId then
      out[#out + 1] = galleryRecord(g)
    end
  end
  return 200, list(out)
end)

route("POST", "^/v1/lightroom/galleries$", function(svc, body)
  local album = find(svc.albums, body.albumId)
  need(album and album.libraryId == body.libraryId, "libraryId and albumId")
  need(isText(body.title), "title")
  local gallery = svc:addGallery({ libraryId = body.libraryId, albumId = body.albumId, title = body.title,
    status = optional(body.status, STATUSES, "status"), visibility = optional(body.visibility, VISIBILITIES, "visibility") })
  return 201, galleryRecord(gallery)
end)

local function existingGallery(svc, id)
  local gallery = svc:gallery(id)
  if not gallery then
    refuse(404, "NOT_FOUND", "No such gallery")
  end
  return gallery
end

route("POST", "^/v1/lightroom/galleries/([^/]+)/state$", function(svc, body, id)
  local gallery = existingGallery(svc, id)
  local status = optional(body.status, STATUSES, "status")
  local visibility = optional(body.visibility, VISIBILITIES, "visibility")
  need(status or visibility, "status or visibility")
  gallery.status = status or gallery.status
  gallery.visibility = visibility or gallery.visibility
  gallery.revision = gallery.revision + 1
  return 200, galleryRecord(gallery)
end)

route("POST", "^/v1/lightroom/galleries/([^/]+)/publications$", function(svc, body, id)
  existingGallery(svc, id)
  need(body.galleryId == id, "galleryId")
  need(isText(body.catalogUid), "catalogUid")
  need(isWhole(body.itemCount), "itemCount")
  need(type(body.notifyRecipients) == "boolean", "notifyRecipients")
  local publication = {
    id = svc:newId("pub"), galleryId = id, state = "preparing", itemCount = body.itemCount,
    baseRevision = plain(body.baseGalleryRevision), basePublicationId = plain(body.basePublicationId),
    notifyRecipients = body.notifyRecipients, chunks = {}, transferred = 0,
  }
  svc.publications[publication.id] = publication
  return 201, { id = publication.id }
end)

route("GET", "^/v1/lightroom/galleries/([^/]+)/manifest$", function(svc, body, id)
  existingGallery(svc, id)
  local out = {}
  for _, item in ipairs(svc:currentItems(id)) do
    out[#out + 1] = { photoUid = item.photoUid, versionUid = item.versionUid }
  end
  return 200, { items = list(out) }
end)

local function preparing(svc, id)
  local publication = svc.publications[id]
  if not publication then
    refuse(404, "NOT_FOUND", "No such publication")
  end
  if publication.state ~= "preparing" then
    refuse(409, "PUBLICATION_CONFLICT", "The publication is no longer open")
  end
  return publication
end

local function noteTransferred(publication, transferred)
  need(isWhole(transferred), "transferred")
  publication.transferred = math.max(publication.transferred, transferred)
end

route("POST", "^/v1/lightroom/publications/([^/]+)/missing%-versions$", function(svc, body, id)
  local publication = preparing(svc, id)
  need(isList(body.versionUids, 500) and #body.versionUids > 0, "versionUids: 1 to 500")
  noteTransferred(publication, body.transferred)
  local missing = {}
  for _, uid in ipairs(body.versionUids) do
    need(isText(uid), "versionUids")
    local version = svc.versions[uid]
    if not (version and version.content) then
      missing[#missing + 1] = uid
    end
  end
  return 200, { versionUids = list(missing) }
end)

route("POST", "^/v1/lightroom/versions$", function(svc, body)
  need(isUid(body.photoUid), "photoUid")
  need(isSha(body.contentSha256), "contentSha256")
  need(body.versionUid == body.photoUid .. ":" .. body.contentSha256, "versionUid")
  need(isText(body.catalogUid), "catalogUid")
  need(isWhole(body.sizeBytes) and body.sizeBytes > 0, "sizeBytes")
  need(body.contentType == "image/jpeg", "contentType")
  need(type(body.isVirtualCopy) == "boolean", "isVirtualCopy")
  local settings = body.exportSettings
  need(type(settings) == "table" and settings.format == "JPEG" and settings.colorSpace == "sRGB"
    and isWhole(settings.quality) and settings.quality >= 1 and settings.quality <= 100
    and settings.longEdgePixels ~= nil, "exportSettings")
  for _, key in ipairs({ "fileName", "title", "caption", "rating", "colorLabel", "pickStatus", "capturedAt" }) do
    need(body[key] ~= nil, key .. " must be present (null when absent)")
  end
  local version = svc.versions[body.versionUid] or { declarations = 0 }
  version.declared = body
  version.declarations = version.declarations + 1
  svc.versions[body.versionUid] = version
  return 201, { versionUid = body.versionUid }
end)

route("PUT", "^/v1/lightroom/versions/([^/]+)/content$", function(svc, body, versionUid, request)
  local version = svc.versions[versionUid]
  need(version, "the version was not declared")
  need(http.header(request, "Content-Type") == "image/jpeg", "Content-Type")
  need(tonumber(http.header(request, "Content-Length")) == #request.body, "Content-Length")
  need(#request.body == version.declared.sizeBytes, "the length differs from the declaration")
  need(sha256.hex(request.body) == version.declared.contentSha256, "the digest differs from the declaration")
  version.content = #request.body
  version.uploads = (version.uploads or 0) + 1
  return 204
end)

route("POST", "^/v1/lightroom/publications/([^/]+)/manifest$", function(svc, body, id)
  local publication = preparing(svc, id)
  need(isWhole(body.chunkIndex), "chunkIndex")
  need(isList(body.items, 90) and #body.items > 0, "items: 1 to 90")
  noteTransferred(publication, body.transferred)
  for _, item in ipairs(body.items) do
    checkItem(item)
  end
  publication.chunks[body.chunkIndex] = body.items
  return 204
end)

route("POST", "^/v1/lightroom/publications/([^/]+)/activate$", function(svc, body, id)
  local publication = preparing(svc, id)
  local gallery = existingGallery(svc, publication.galleryId)
  if plain(body.baseGalleryRevision) ~= publication.baseRevision
    or plain(body.basePublicationId) ~= publication.basePublicationId then
    refuse(400, "VALIDATION_FAILED", "The comparison inputs differ from the publication's")
  end
  if publication.baseRevision ~= gallery.revision or publication.basePublicationId ~= gallery.currentPublicationId then
    refuse(409, "PUBLICATION_CONFLICT", "The gallery changed since this publication started")
  end
  local items = {}
  local index = 0
  while publication.chunks[index] do
    for _, item in ipairs(publication.chunks[index]) do
      items[#items + 1] = item
    end
    index = index + 1
  end
  if #items ~= publication.itemCount then
    refuse(422, "PUBLICATION_INCOMPLETE", string.format("%d of %d items", #items, publication.itemCount))
  end
  local photos = {}
  for n, item in ipairs(items) do
    need(item.position == n - 1, "positions must be dense from 0")
    need(not photos[item.photoUid], "a photo may stand once")
    photos[item.photoUid] = true
    local version = svc.versions[item.versionUid]
    if not (version and version.content) then
      refuse(422, "PUBLICATION_INCOMPLETE", "A version has no content: " .. item.versionUid)
    end
  end
  publication.items = items
  publication.state = "active"
  gallery.currentPublicationId = publication.id
  gallery.revision = gallery.revision + 1
  return 200, { id = publication.id }
end)

route("POST", "^/v1/lightroom/bindings$", function(svc, body)
  need(isText(body.catalogUid) and isText(body.localCollectionId) and body.kind == "gallery", "binding")
  existingGallery(svc, body.targetId)
  svc.bindings[body.catalogUid .. "/" .. body.localCollectionId] = body.targetId
  return 204
end)

route("POST", "^/v1/lightroom/galleries/([^/]+)/withdraw$", function(svc, body, id)
  local gallery = existingGallery(svc, id)
  need(isText(body.catalogUid), "catalogUid")
  need(isList(body.photoUids, 200) and #body.photoUids > 0, "photoUids: 1 to 200")
  table.insert(svc.withdrawals, { galleryId = id, photoUids = body.photoUids })
  local gone = {}
  for _, uid in ipairs(body.photoUids) do
    gone[uid] = true
  end
  local items = {}
  for _, item in ipairs(svc:currentItems(id)) do
    if not gone[item.photoUid] then
      local copy = {}
      for k, v in pairs(item) do
        copy[k] = v
      end
      copy.position = #items
      items[#items + 1] = copy
    end
  end
  local publication = { id = svc:newId("pub"), galleryId = id, state = "active", items = items, chunks = {} }
  svc.publications[publication.id] = publication
  gallery.currentPublicationId = publication.id
  gallery.revision = gallery.revision + 1
  return 204
end)

for _, kind in ipairs({ { "galleries", "galleries" }, { "albums", "albums" }, { "libraries", "libraries" } }) do
  route("POST", "^/v1/lightroom/" .. kind[1] .. "/([^/]+)/rename$", function(svc, body, id)
    local record = find(svc[kind[2]], id)
    if not record then
      refuse(404, "NOT_FOUND", "Nothing to rename")
    end
    need(isText(body.title), "title")
    record.title = body.title
    table.insert(svc.renames, { kind = kind[1], id = id, title = body.title })
    return 204
  end)
end

route("POST", "^/v1/lightroom/feedback$", function(svc, body)
  need(isList(body.photoUids, 50) and #body.photoUids > 0, "photoUids: 1 to 50")
  local items = {}
  for _, uid in ipairs(body.photoUids) do
    if svc.feedback[uid] then
      local item = { photoUid = uid }
      for k, v in pairs(svc.feedback[uid]) do
        item[k] = v
      end
      items[#items + 1] = item
    end
  end
  return 200, { items = list(items) }
end)

route("GET", "^/v1/lightroom/galleries/([^/]+)/approvals$", function(svc, body, id)
  existingGallery(svc, id)
  return 200, { items = list(svc.approvals[id] or {}) }
end)

route("GET", "^/v1/lightroom/galleries/([^/]+)/highlights$", function(svc, body, id)
  existingGallery(svc, id)
  return 200, { items = list(svc.highlights[id] or {}) }
end)

local function envelope(status, code, message)
  return { status = status, body = Json().encode({ error = { code = code, message = message } }) }
end

local function answer(status, data)
  if data == nil then
    return { status = status, body = "" }
  end
  return { status = status, body = Json().encode({ data = data }) }
end

function Service:handle(request)
  local url = request.url
  if url:sub(1, #self.origin) ~= self.origin then
    error("fake service: a request to another origin: " .. url, 0)
  end
  local path = url:sub(#self.origin + 1)
  local body = {}
  if request.method ~= "PUT" and type(request.body) == "string" and request.body ~= "" then
    body = Json().decode(request.body)
  end
  local entry = { method = request.method, path = path, body = body, key = body.operationKey, time = request.time,
    request = request }
  table.insert(self.log, entry)

  local line = request.method .. " " .. path
  for _, fault in ipairs(self.faults) do
    if fault.times > 0 and line:find(fault.pattern) then
      fault.times = fault.times - 1
      return fault.answer
    end
  end
  if self.token and http.header(request, "Authorization") ~= "Bearer " .. self.token then
    return envelope(401, "UNAUTHENTICATED", "The token does not work")
  end
  -- A repeated operation key gets the first answer again and changes nothing.
  if entry.key and self.keys[entry.key] then
    local first = self.keys[entry.key]
    if first.line ~= line then
      return envelope(409, "OPERATION_KEY_REUSED", "The key was used for another request")
    end
    entry.replayed = true
    return first.answer
  end
  for _, r in ipairs(routes) do
    local captures = { path:match(r.pattern) }
    if r.method == request.method and #captures > 0 then
      if r.pattern:find("%(") == nil then
        captures = {}
      end
      captures[#captures + 1] = request
      local ok, status, data = pcall(r.handler, self, body, unpack(captures))
      local result
      if ok then
        result = answer(status, data)
      elseif type(status) == "table" and status.refusal then
        result = envelope(status.status, status.code, status.message)
      else
        error(status, 0)
      end
      if entry.key and result.status < 300 then
        self.keys[entry.key] = { line = line, answer = result }
      end
      return result
    end
  end
  return envelope(404, "NOT_FOUND", "No route " .. line)
end

return M
