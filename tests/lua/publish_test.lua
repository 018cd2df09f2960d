-- One Publish against the scripted service: the order of the calls, what a republish
-- sends, retries, refusals, cancelling and withdrawals.
local T = require "testing"
local fake = T.fake
local S = require "support"
local sha256 = require "fake.sha256"

local REFUSAL = "Uploaded %d of %d photos — the publication was not activated, and the previous gallery version "
  .. "is still active. Try publishing again."
local CANCELLED = "Publishing cancelled. The previous gallery version is still active, and photos already uploaded "
  .. "will not be uploaded again."

local function versionOf(n, edit)
  return S.uid(n) .. ":" .. sha256.hex(S.bytes(n, edit))
end

local function keyKind(entry)
  return entry.key and entry.key:match("^lr:([%a%-]+):%d+:%d+:%d%d%d%d%d%d$")
end

local function count(list, pattern)
  local n = 0
  for _, line in ipairs(list) do
    if line:find(pattern) then
      n = n + 1
    end
  end
  return n
end

local function galleryItems(w)
  local out = {}
  for i, item in ipairs(w.svc:currentItems(w.collection.remoteId)) do
    out[i] = { item.photoUid, item.versionUid, item.position }
  end
  return out
end

T.test("the first publish creates the structure, transfers every photo and activates last", function()
  local w = S.world()
  local ok, err, context = S.publish(w, { 1, 2, 3 })
  T.eq({ ok, err }, { true, nil })

  local expected = {
    "POST /v1/lightroom/catalogs",
    "GET /v1/lightroom/libraries",
    "POST /v1/lightroom/libraries",
    "GET /v1/lightroom/libraries/lib-1/albums",
    "POST /v1/lightroom/albums",
    "GET /v1/lightroom/libraries/lib-1/albums/alb-2/galleries",
    "POST /v1/lightroom/galleries",
    "POST /v1/lightroom/galleries/gal-3/publications",
    "GET /v1/lightroom/galleries/gal-3/manifest",
    "POST /v1/lightroom/publications/pub-4/missing-versions",
  }
  for n = 1, 3 do
    expected[#expected + 1] = "POST /v1/lightroom/versions"
    expected[#expected + 1] = "PUT /v1/lightroom/versions/" .. versionOf(n) .. "/content"
  end
  for _, line in ipairs({ "POST /v1/lightroom/publications/pub-4/manifest", "POST /v1/lightroom/publications/pub-4/activate",
    "POST /v1/lightroom/bindings" }) do
    expected[#expected + 1] = line
  end
  T.eq(w.svc:paths(), expected)

  -- The sets and the collection remember what they stand for.
  T.eq({ w.library.remoteId, w.album.remoteId, w.collection.remoteId }, { "lib-1", "alb-2", "gal-3" })
  T.eq(context.record.remoteCollectionId, "gal-3")
  T.eq(galleryItems(w), {
    { S.uid(1), versionOf(1), 0 }, { S.uid(2), versionOf(2), 1 }, { S.uid(3), versionOf(3), 2 },
  })
  local recorded = {}
  for i, r in ipairs(context.record.publishedPhotoIds) do
    recorded[i] = r.id
  end
  T.eq(recorded, { S.uid(1), S.uid(2), S.uid(3) })
  T.eq({ w.photos[1].fields.photoUid, w.photos[3].fields.photoUid }, { S.uid(1), S.uid(3) })

  -- What the requests carried.
  local log = w.svc.log
  local kinds = {}
  for _, entry in ipairs(log) do
    kinds[#kinds + 1] = keyKind(entry) or "-"
  end
  T.eq(kinds, { "catalog", "-", "library", "-", "album", "-", "gallery", "publication", "-", "-",
    "version", "-", "version", "-", "version", "-", "manifest", "activate", "binding" })
  local catalogUid = log[1].body.catalogUid
  T.match(catalogUid, "^cat%-%d+%-%d+$")
  T.eq({ log[1].body.name, log[1].body.deviceId }, { "Lightroom Catalog.lrcat", catalogUid })
  T.eq({ log[3].body.title, log[5].body.title, log[5].body.kind, log[5].body.libraryId }, { "Lib", "Album", "standard", "lib-1" })
  T.eq({ log[7].body.title, log[7].body.status, log[7].body.visibility }, { "Ceremony", "published", "public" })
  local publication = log[8].body
  T.eq({ publication.galleryId, publication.itemCount, publication.baseGalleryRevision, publication.notifyRecipients },
    { "gal-3", 3, 1, false })
  T.eq(tostring(publication.basePublicationId), "null", "a null comparison input is sent back as null")
  T.eq(log[10].body.versionUids, { versionOf(1), versionOf(2), versionOf(3) })
  local declared = log[11].body
  T.eq(declared.exportSettings, { format = "JPEG", quality = 80, longEdgePixels = declared.exportSettings.longEdgePixels,
    colorSpace = "sRGB" })
  T.eq(tostring(declared.exportSettings.longEdgePixels), "null")
  T.eq({ declared.photoUid, declared.sizeBytes, declared.contentType, declared.isVirtualCopy, declared.fileName,
    declared.capturedAt, declared.catalogUid }, { S.uid(1), #S.bytes(1), "image/jpeg", false, "IMG_0001.jpg",
    "2026-06-01T12:00:00", catalogUid })
  for _, key in ipairs({ "title", "caption", "rating", "colorLabel", "pickStatus" }) do
    T.eq(tostring(declared[key]), "null", key .. ": empty text and 0 go as null")
  end
  T.eq({ log[17].body.chunkIndex, #log[17].body.items, log[17].body.transferred }, { 0, 3, 3 })
  T.eq(log[19].body, { operationKey = log[19].key, catalogUid = catalogUid,
    localCollectionId = tostring(w.collection.localIdentifier), kind = "gallery", targetId = "gal-3" })

  -- The gallery state the service took is recorded as seen, in its own gate.
  T.eq(w.collection.settings, { status = "published", statusSeen = "published", visibility = "public",
    visibilitySeen = "public" })
  local gates = {}
  for i, g in ipairs(w.catalog.gates) do
    gates[i] = g.name or g.kind
  end
  T.eq(gates, { "linking the collection set to an album", "linking the collection set to an album",
    "reading the gallery state from Quillaron", "private" })

  -- Progress and files.
  T.eq(context.record.progress.title, "Publishing to Quillaron: 0 of 3")
  T.eq(context.record.captions[#context.record.captions], "Publishing to Quillaron: 3 of 3")
  T.eq(#fake.state().deletedFiles, 3)
  T.eq(fake.state().deletedFiles, context.record.rendered)
end)

T.test("a republish after editing one photo uploads that photo and sends the full manifest", function()
  local w = S.world()
  S.publishAll(w)
  local before = #w.svc.log
  local ok = S.publish(w, { { 2, bytes = S.bytes(2, "edited") } })
  T.ok(ok)
  local paths = { unpack(w.svc:paths(), before + 1) }
  T.eq(paths, {
    "POST /v1/lightroom/catalogs",
    "GET /v1/lightroom/libraries/lib-1/albums/alb-2/galleries",
    "POST /v1/lightroom/galleries/gal-3/publications",
    "GET /v1/lightroom/galleries/gal-3/manifest",
    "POST /v1/lightroom/publications/pub-5/missing-versions",
    "POST /v1/lightroom/versions",
    "PUT /v1/lightroom/versions/" .. versionOf(2, "edited") .. "/content",
    "POST /v1/lightroom/publications/pub-5/manifest",
    "POST /v1/lightroom/publications/pub-5/activate",
    "POST /v1/lightroom/bindings",
  })
  T.eq(galleryItems(w), {
    { S.uid(1), versionOf(1), 0 }, { S.uid(2), versionOf(2, "edited"), 1 }, { S.uid(3), versionOf(3), 2 },
  })
  local publication = w.svc:requests("publications$")[2].body
  T.eq({ publication.baseGalleryRevision, publication.basePublicationId }, { 2, "pub-4" })
end)

T.test("a label-only change declares the photo again without uploading it", function()
  local w = S.world()
  S.publishAll(w)
  w.photos[3].formatted.label = "Red"
  w.photos[3].raw.rating = 4
  local before = #w.svc.log
  T.ok(S.publish(w, { 3 }))
  local paths = { unpack(w.svc:paths(), before + 1) }
  T.eq(count(paths, "^PUT "), 0)
  T.eq(count(paths, "^POST /v1/lightroom/versions$"), 1)
  local declared = w.svc:requests("^POST /v1/lightroom/versions$")[4].body
  T.eq({ declared.versionUid, declared.colorLabel, declared.rating }, { versionOf(3), "Red", 4 })
  T.eq(w.svc.versions[versionOf(3)].declarations, 2)
  T.eq(#galleryItems(w), 3)
  T.eq(w.svc:gallery("gal-3").currentPublicationId, "pub-5")
end)

T.test("a rate-limited manifest chunk is retried after Retry-After with the same operation key", function()
  local w = S.world()
  w.svc:fail("^POST /v1/lightroom/publications/[^/]+/manifest$",
    { status = 429, body = S.envelope("RATE_LIMITED", "Slow down"), headers = { { "Retry-After", "7" } } }, 1)
  local ok = S.publish(w, { 1, 2, 3 })
  T.ok(ok)
  local chunks = w.svc:requests("/manifest$")
  chunks = { chunks[#chunks - 1], chunks[#chunks] }
  T.eq(chunks[1].path, chunks[2].path)
  T.eq(chunks[1].key, chunks[2].key, "the same operation key")
  T.eq(chunks[2].time - chunks[1].time, 7)
  T.eq(#w.svc:requests("/activate$"), 1)
  T.eq(#galleryItems(w), 3)
end)

T.test("retries: three attempts at most, waits from the failure, nothing for refusals", function()
  local cases = {
    { "two server errors, then success", { { status = 502, body = "<html>" }, { error = { errorCode = "timedOut" } } },
      true, 2, 10 },
    { "three server errors end the run", { { status = 500, body = "" }, { status = 500, body = "" },
      { status = 503, body = "" } }, false, 3, 10 },
    { "a rate limit without Retry-After waits a minute", { { status = 429, body = S.envelope("RATE_LIMITED", "x") } },
      true, 1, 60 },
    { "a refusal is not repeated", { { status = 409, body = S.envelope("PUBLICATION_CONFLICT", "Somebody was faster") } },
      false, 1, 0 },
  }
  for _, c in ipairs(cases) do
    fake.reset()
    T.unloadPlugin()
    local w = S.world()
    for _, answer in ipairs(c[2]) do
      w.svc:fail("^POST /v1/lightroom/publications/[^/]+/activate$", answer, 1)
    end
    local start = fake.now()
    local ok, err = S.publish(w, { 1, 2, 3 })
    T.eq(ok, c[3], c[1])
    local activations = w.svc:requests("/activate$")
    T.eq(#activations, c[3] and c[4] + 1 or c[4], c[1])
    T.eq(activations[#activations].time - activations[1].time, c[5], c[1])
    T.ok(fake.now() - start >= c[5], c[1])
    if not c[3] then
      T.match(err, "^Could not publish the gallery: ", c[1])
      T.eq(w.svc:gallery("gal-3").currentPublicationId, nil, c[1])
    end
    T.settled(c[1])
  end
end)

T.test("a failed render of a published photo refuses activation and records nothing", function()
  local w = S.world()
  S.publishAll(w)
  local before = #w.svc.log
  local ok, err, context = S.publish(w, { { 1, failure = "Disk full" }, { 2, bytes = S.bytes(2, "edited") } })
  T.eq({ ok, err }, { false, string.format(REFUSAL, 2, 3) })
  local paths = { unpack(w.svc:paths(), before + 1) }
  T.eq(count(paths, "/activate$"), 0)
  T.eq(count(paths, "/manifest$"), 1, "only the read of the current gallery")
  T.eq(count(paths, "^PUT "), 1, "the edited photo's bytes are on the service for the next attempt")
  T.eq(galleryItems(w)[1], { S.uid(1), versionOf(1), 0 }, "the previous publication stays")
  T.eq(w.svc:gallery("gal-3").currentPublicationId, "pub-4")
  T.eq(context.record.publishedPhotoIds, {}, "no photo is marked as published")
end)

T.test("cancelling stops before activation; the next publish uploads only what was missing", function()
  local w = S.world({ photos = 14 })
  local all = {}
  for n = 1, 14 do
    all[n] = n
  end
  local ok, err, context = S.publish(w, all, { cancelAfter = 13 })
  T.eq({ ok, err }, { false, CANCELLED })
  T.eq(count(w.svc:paths(), "^PUT "), 12, "one window went out")
  T.eq(count(w.svc:paths(), "/activate$"), 0)
  T.eq(context.record.publishedPhotoIds, {}, "no photo is marked as published")
  T.eq(#fake.state().deletedFiles, 13, "the waiting window's file is deleted too")
  T.eq(w.svc:gallery("gal-3").currentPublicationId, nil)

  -- Nothing was marked published, so Lightroom renders every photo again.
  local before = #w.svc.log
  local again, againErr, second = S.publish(w, all)
  T.eq({ again, againErr }, { true, nil })
  local paths = { unpack(w.svc:paths(), before + 1) }
  T.eq(count(paths, "^PUT "), 2)
  T.eq(count(paths, "^POST /v1/lightroom/versions$"), 14)
  local asked = w.svc:requests("missing%-versions$")
  T.eq({ #asked[2].body.versionUids, asked[2].body.transferred, #asked[3].body.versionUids, asked[3].body.transferred },
    { 12, 0, 2, 12 }, "two windows, the count one window behind")
  T.eq(#galleryItems(w), 14)
  T.eq(#second.record.publishedPhotoIds, 14)
end)

T.test("photos that cannot be prepared are reported against their photo", function()
  local cases = {
    { "never rendered and never published", function() end, nil },
    { "no identifier", function(photo) photo.raw.uuid = "garbage" end, { 4, bytes = "x" } },
    { "an empty file", function() end, { 4, bytes = "" } },
  }
  for _, c in ipairs(cases) do
    fake.reset()
    T.unloadPlugin()
    local v = S.world({ photos = 4 })
    c[2](v.photos[4])
    local ok, err = S.publish(v, { 1, 2, 3, c[3] })
    T.eq({ ok, err }, { false, string.format(REFUSAL, 3, 4) }, c[1])
    T.eq(count(v.svc:paths(), "^PUT "), 3, c[1])
    T.eq(count(v.svc:paths(), "/activate$"), 0, c[1])
    T.eq(#fake.state().deletedFiles, c[3] and 4 or 3, c[1])
    T.settled(c[1])
  end
end)

T.test("the manifest goes in chunks of 90 with a new key each", function()
  local w = S.world({ photos = 181 })
  S.publishAll(w)
  local chunks = w.svc:requests("^POST /v1/lightroom/publications/[^/]+/manifest$")
  local shape, keys = {}, {}
  for i, c in ipairs(chunks) do
    shape[i] = { c.body.chunkIndex, #c.body.items, c.body.items[1].position, c.body.transferred }
    keys[c.key] = true
  end
  T.eq(shape, { { 0, 90, 0, 181 }, { 1, 90, 90, 181 }, { 2, 1, 180, 181 } })
  T.eq(#w.svc:requests("missing%-versions$"), 16, "one question per window of 12")
  local n = 0
  for _ in pairs(keys) do
    n = n + 1
  end
  T.eq(n, 3)
end)

T.test("state chosen in Lightroom goes with the publish; the service's state is adopted", function()
  local w = S.world({ settings = { status = "hidden", statusSeen = "published", visibility = "public",
    visibilitySeen = "public", galleryId = "gal-9" } })
  local lib = w.svc:addLibrary({ id = "lib-1", title = "Lib" })
  w.svc:addAlbum({ id = "alb-2", libraryId = lib.id, title = "Album" })
  w.svc:addGallery({ id = "gal-9", libraryId = "lib-1", albumId = "alb-2", title = "Renamed in Studio", status = "published" })
  w.library.remoteId, w.album.remoteId = "lib-1", "alb-2"
  T.ok(S.publish(w, { 1, 2, 3 }))
  local state = w.svc:requests("/state$")
  T.eq(#state, 1)
  T.eq({ state[1].body.status, state[1].body.visibility, keyKind(state[1]) }, { "hidden", nil, "gallery-state" })
  T.eq({ w.collection.settings.status, w.collection.settings.statusSeen }, { "hidden", "hidden" })
  T.eq(w.svc:requests("publications$")[1].body.baseGalleryRevision, 2, "the answer of the state change is the gallery")
  T.eq(w.svc:gallery("gal-9").currentPublicationId, "pub-1")

  -- Archived in Studio later: adopted at the next publish, nothing sent.
  w.svc:gallery("gal-9").status = "archived"
  T.ok(S.publish(w, { { 1, bytes = "new" } }))
  T.eq(#w.svc:requests("/state$"), 1)
  T.eq({ w.collection.settings.status, w.collection.settings.statusSeen }, { "archived", "archived" })
end)

T.test("found by title, created again after deletion in Studio, defaults for unnamed sets", function()
  local w = S.world({ settings = { status = "draft", statusSeen = "draft", visibility = "private",
    visibilitySeen = "private" } })
  w.library.name = nil
  local existing = w.svc:addLibrary({ title = "Quillaron" })
  T.ok(S.publish(w, { 1, 2, 3 }))
  T.eq(#w.svc:requests("^POST /v1/lightroom/libraries$"), 0, "the library titled Quillaron was found")
  T.eq(w.library.remoteId, existing.id)
  local galleryId = w.collection.remoteId

  -- Deleted in Studio: created again with the photographer's choices.
  for i, g in ipairs(w.svc.galleries) do
    if g.id == galleryId then
      table.remove(w.svc.galleries, i)
    end
  end
  T.ok(S.publish(w, { 1, 2, 3 }))
  local created = w.svc:requests("^POST /v1/lightroom/galleries$")
  T.eq(#created, 2)
  T.eq({ created[2].body.title, created[2].body.status, created[2].body.visibility }, { "Ceremony", "draft", "private" })
  T.ok(w.collection.remoteId ~= galleryId)
  T.eq(#galleryItems(w), 3)
end)

T.test("a publish that cannot start says why", function()
  local cases = {
    { "no token", { token = false }, nil,
      "No stored token. Open the Publishing Manager and paste the token issued in Studio." },
    { "a collection directly in the library set", {}, function(w) w.collection.parent = w.library end,
      "The collection sits directly in \"Lib\". Create a collection set for the album inside it and move this "
        .. "collection there." },
    { "the catalogue cannot be registered", {}, function(w)
      w.svc:fail("catalogs$", { status = 500, body = S.envelope("INTERNAL", "Broken") }, 1)
    end, "Could not register the catalog: Broken" },
    { "a library answer without an id", {}, function(w)
      w.svc:fail("^POST /v1/lightroom/libraries$", { status = 201, body = '{"data":{}}' }, 1)
    end, "Could not create the library: the answer carried no id" },
  }
  for _, c in ipairs(cases) do
    fake.reset()
    T.unloadPlugin()
    local w = S.world(c[2])
    if c[3] then
      c[3](w)
    end
    local ok, err = S.publish(w, { 1 })
    T.eq({ ok, err }, { false, c[4] }, c[1])
    T.eq(count(w.svc:paths(), "publications$"), 0, c[1])
    T.settled(c[1])
  end
end)

T.test("removed photos are withdrawn in slices of 200, a new key each, without retries", function()
  local w = S.world()
  S.publishAll(w)
  local provider = require "QuillaronPublishServiceProvider"
  local settings = w.service:getPublishSettings()
  local deleted = {}
  local function callback(id)
    deleted[#deleted + 1] = id
  end
  T.ok(S.protected(provider.deletePhotosFromPublishedCollection, settings, { S.uid(2) }, callback,
    w.collection.localIdentifier))
  T.eq(deleted, { S.uid(2) })
  T.eq(galleryItems(w), { { S.uid(1), versionOf(1), 0 }, { S.uid(3), versionOf(3), 1 } })
  local withdrawal = w.svc:requests("/withdraw$")[1]
  T.eq({ withdrawal.path, withdrawal.body.photoUids, keyKind(withdrawal) },
    { "/v1/lightroom/galleries/gal-3/withdraw", { S.uid(2) }, "withdraw" })

  local many = {}
  for n = 1, 450 do
    many[n] = string.format("%032x", n)
  end
  many[451] = ""
  deleted = {}
  local ok = S.protected(provider.deletePhotosFromPublishedCollection, settings, many, callback,
    w.collection.localIdentifier)
  T.ok(ok)
  T.eq(#deleted, 451, "every photo id is reported deleted")
  local slices, keys = {}, {}
  for i, r in ipairs({ unpack(w.svc:requests("/withdraw$"), 2) }) do
    slices[i] = #r.body.photoUids
    keys[r.key] = true
  end
  T.eq(slices, { 200, 200, 50 })
  local distinct = 0
  for _ in pairs(keys) do
    distinct = distinct + 1
  end
  T.eq(distinct, 3)

  w.svc:fail("/withdraw$", { status = 503, body = S.envelope("UNAVAILABLE", "Try later") }, 1)
  local failed, err = S.protected(provider.deletePhotosFromPublishedCollection, settings, { S.uid(1) }, callback,
    w.collection.localIdentifier)
  T.eq({ failed, err }, { false, "The photos were removed in Lightroom, but Quillaron could not be told: "
    .. "Could not remove the photos from the gallery: Try later" })
  T.eq(#w.svc:requests("/withdraw$"), 5, "not retried")
end)

T.test("withdrawing from something never published or without a token", function()
  local w = S.world()
  local provider = require "QuillaronPublishServiceProvider"
  local settings = w.service:getPublishSettings()
  local never = w.catalog:addPublishedCollection({ name = "Draft", parent = w.album })
  local cases = {
    { "a collection never published", { "x" }, never.localIdentifier, true },
    { "an unknown collection", { "x" }, 99999, true },
    { "only ids Lightroom never recorded", { "", 5 }, w.collection.localIdentifier, true },
  }
  for _, c in ipairs(cases) do
    T.eq(S.protected(provider.deletePhotosFromPublishedCollection, settings, c[2], function() end, c[3]), c[4], c[1])
  end
  T.eq(#w.svc.log, 0)

  w.collection.remoteId = "gal-1"
  import("LrPasswords").store(S.KEY, "")
  local ok, err = S.protected(provider.deletePhotosFromPublishedCollection, settings, { "x" }, function() end,
    w.collection.localIdentifier)
  T.eq({ ok, err }, { false, "The photos were removed in Lightroom, but Quillaron could not be told: No stored "
    .. "token. Open the Publishing Manager and paste the token issued in Studio." })
end)
