-- Photo identities, the catalogue write gate, the catalogue's own id and recorded
-- collection state.
local T = require "testing"
local fake = T.fake

local UUID_A = "8F2C6B1E-4D3A-4C2B-9E1F-0A1B2C3D4E5F"
local UID_A = "8f2c6b1e4d3a4c2b9e1f0a1b2c3d4e5f"
local UUID_B = "11111111-2222-3333-4444-555555555555"
local UID_B = "11111111222233334444555555555555"
local UID_M = "0123456789abcdef0123456789abcdef"
local BUSY = "The Lightroom catalog was busy for 30 s — %s was not saved. Close any open Lightroom windows and try again."

T.test("uid shapes and seeding from Lightroom's uuid", function()
  local Metadata = require "QuillaronMetadata"
  local uids = { { UID_A, true }, { UID_A:upper(), true }, { UID_A:sub(2), false }, { UID_A .. "0", false },
    { UID_A:sub(2) .. "g", false }, { 42, false }, { nil, false } }
  for _, c in ipairs(uids) do
    T.eq(Metadata.isUid(c[1]), c[2], tostring(c[1]))
  end
  local seeds = {
    { UUID_A, UID_A },
    { "{" .. UUID_A .. "}", UID_A },
    { " " .. UUID_A:lower() .. "\n", UID_A },
    { "8F2C6B1E", nil, 'Unexpected photo identifier: "8F2C6B1E"' },
    { "not-a-uuid", nil, 'Unexpected photo identifier: "not-a-uuid"' },
    { 12, nil, "Lightroom did not provide a photo identifier." },
    { nil, nil, "Lightroom did not provide a photo identifier." },
  }
  for _, c in ipairs(seeds) do
    T.eq({ Metadata.seed(c[1]) }, { c[2], c[3] }, tostring(c[1]))
  end
end)

T.test("the identity plan", function()
  local Metadata = require "QuillaronMetadata"
  local cases = {
    { "no stored uid: the uuid, compact and lower case, and one write",
      { { key = 1, uuid = UUID_A } },
      { uids = { [1] = UID_A }, writes = { { key = 1, uid = UID_A } }, failures = {} } },
    { "a stored uid in upper case with a leading space is the same identity, rewritten once",
      { { key = 1, stored = " " .. UID_M:upper(), uuid = UUID_A } },
      { uids = { [1] = UID_M }, writes = { { key = 1, uid = UID_M } }, failures = {} } },
    { "a stored uid in its own spelling needs no write",
      { { key = 1, stored = UID_M, uuid = UUID_A } },
      { uids = { [1] = UID_M }, writes = {}, failures = {} } },
    { "a virtual copy that inherited its master's uid gets its own; the master keeps its uid",
      { { key = 1, stored = UID_M, uuid = UUID_B }, { key = 2, stored = UID_M, masterStored = UID_M:upper(), uuid = UUID_A } },
      { uids = { [1] = UID_M, [2] = UID_A }, writes = { { key = 2, uid = UID_A } }, failures = {} } },
    { "a virtual copy with an identity of its own keeps it",
      { { key = 2, stored = UID_B, masterStored = UID_M, uuid = UUID_A } },
      { uids = { [2] = UID_B }, writes = {}, failures = {} } },
    { "two photos with one stored uid: the first keeps it, the second is seeded",
      { { key = 1, stored = UID_M, uuid = UUID_A }, { key = 2, stored = UID_M, uuid = UUID_B } },
      { uids = { [1] = UID_M, [2] = UID_B }, writes = { { key = 2, uid = UID_B } }, failures = {} } },
    { "a stored value that is not a uid is replaced by the seeded one",
      { { key = 1, stored = "abc", uuid = UUID_A } },
      { uids = { [1] = UID_A }, writes = { { key = 1, uid = UID_A } }, failures = {} } },
    { "a bad uuid fails only that photo",
      { { key = 1, uuid = "garbage" }, { key = 2, uuid = UUID_B } },
      { uids = { [2] = UID_B }, writes = { { key = 2, uid = UID_B } },
        failures = { { key = 1, message = 'Unexpected photo identifier: "garbage"' } } } },
    { "no uuid at all",
      { { key = 1 } },
      { uids = {}, writes = {}, failures = { { key = 1, message = "Lightroom did not provide a photo identifier." } } } },
    { "a seeded uid that another photo of the batch owns",
      { { key = 1, stored = UID_A, uuid = UUID_B }, { key = 2, uuid = UUID_A } },
      { uids = { [1] = UID_A }, writes = {},
        failures = { { key = 2, message = "The photo has the same identifier as another in this batch (" .. UID_A .. ")." } } } },
    { "the same photo twice in a batch is not a duplicate of itself",
      { { key = 1, uuid = UUID_A }, { key = 1, uuid = UUID_A } },
      { uids = { [1] = UID_A }, writes = { { key = 1, uid = UID_A }, { key = 1, uid = UID_A } }, failures = {} } },
  }
  for _, c in ipairs(cases) do
    T.eq(Metadata.plan(c[2]), c[3], c[1])
  end
end)

local function photosFor(catalog)
  local master = catalog:addPhoto({ uuid = UUID_B, fields = { photoUid = UID_M } })
  return {
    fresh = catalog:addPhoto({ uuid = UUID_A }),
    respelled = catalog:addPhoto({ uuid = "AAAAAAAA-AAAA-AAAA-AAAA-AAAAAAAAAAAA", fields = { photoUid = " " .. UID_B:upper() } }),
    master = master,
    copy = catalog:addPhoto({ uuid = "{CCCCCCCC-CCCC-CCCC-CCCC-CCCCCCCCCCCC}", isVirtualCopy = true, master = master,
      fields = { photoUid = UID_M } }),
    broken = catalog:addPhoto({ uuid = "nonsense" }),
  }
end

T.test("assigning identities writes the whole batch in one private gate", function()
  local Catalog = require "QuillaronCatalog"
  local catalog = fake.catalog.open()
  local p = photosFor(catalog)
  local list = { p.fresh, p.respelled, p.master, p.copy, p.broken }
  local uids, failures = fake.runTask(Catalog.assignPhotoUids, catalog, list)
  T.eq(uids, {
    [p.fresh.localIdentifier] = UID_A,
    [p.respelled.localIdentifier] = UID_B,
    [p.master.localIdentifier] = UID_M,
    [p.copy.localIdentifier] = string.rep("c", 32),
  })
  T.eq(failures, { { key = p.broken.localIdentifier, message = 'Unexpected photo identifier: "nonsense"' } })
  T.eq(catalog.gates, { { kind = "private", timeout = 30, outcome = "executed" } })
  T.eq(#catalog.writes, 3)
  T.eq({ p.fresh.fields.photoUid, p.respelled.fields.photoUid, p.master.fields.photoUid, p.copy.fields.photoUid },
    { UID_A, UID_B, UID_M, string.rep("c", 32) })

  -- A second run finds everything in place and opens no gate.
  local again = fake.runTask(Catalog.assignPhotoUids, catalog, list)
  T.eq(again, uids)
  T.eq(#catalog.gates, 1)
end)

T.test("a busy catalogue gives the sentence and writes nothing", function()
  local Catalog = require "QuillaronCatalog"
  local catalog = fake.catalog.open()
  local p = photosFor(catalog)
  catalog.busy = true
  local start = fake.now()
  local ok, err = fake.runTask(function()
    return (import "LrFunctionContext").pcallWithContext("t", function()
      return Catalog.assignPhotoUids(catalog, { p.fresh })
    end)
  end)
  T.eq({ ok, err }, { false, string.format(BUSY, "assigning photo identifiers") })
  T.eq(p.fresh.fields.photoUid, nil)
  T.eq(#catalog.writes, 0)
  T.eq(fake.now() - start, 30, "it waited for the time-out")
end)

T.test("the gates pass the outcome on and name their action", function()
  local Catalog = require "QuillaronCatalog"
  local catalog = fake.catalog.open()
  local set = catalog:addPublishedCollectionSet({ name = "Wesela" })
  local outcome = fake.runTask(Catalog.recordCollectionSetRemoteId, catalog, set, "album-7")
  T.eq(outcome, "executed")
  T.eq(set.remoteId, "album-7")
  T.eq(catalog.gates, { { kind = "full", name = "linking the collection set to an album", timeout = 30, outcome = "executed" } })
  T.eq(fake.runTask(Catalog.write, catalog, "pulling Quillaron picks", function() end), "executed")
  T.eq(fake.runTask(Catalog.writePrivate, catalog, "x", function() end), "executed")

  catalog.busy = true
  local ok, err = fake.runTask(function()
    return (import "LrFunctionContext").pcallWithContext("t", function()
      return Catalog.recordCollectionSetRemoteId(catalog, set, "other")
    end)
  end)
  T.eq({ ok, err }, { false, string.format(BUSY, "linking the collection set to an album") })
  T.eq(set.remoteId, "album-7")
end)

T.test("the catalogue's own id is kept per path in this computer's preferences", function()
  local Catalog = require "QuillaronCatalog"
  local first = fake.catalog.open({ path = "/Users/a/Lightroom/Main.lrcat" })
  local uid = Catalog.catalogUid(first)
  local seconds, random = uid:match("^cat%-(%d+)%-(%d+)$")
  T.eq(tonumber(seconds), math.floor(fake.now()), "seconds since 1970")
  T.ok(tonumber(random) >= 100000 and tonumber(random) <= 999999, random)

  fake.advance(3600)
  fake.restartPrefs()
  T.eq(Catalog.catalogUid(fake.catalog.open({ path = "/Users/a/Lightroom/Main.lrcat" })), uid, "after a restart")

  local moved = Catalog.catalogUid(fake.catalog.open({ path = "/Volumes/Backup/Main.lrcat" }))
  T.ok(moved ~= uid, "another path is another device")
  fake.restartPrefs()
  T.eq(fake.persistedPrefs().catalogUids, {
    ["/Users/a/Lightroom/Main.lrcat"] = uid,
    ["/Volumes/Backup/Main.lrcat"] = moved,
  })
end)

T.test("recording collection state merges into the settings in one gate, and only when something changed", function()
  local Catalog = require "QuillaronCatalog"
  local catalog = fake.catalog.open()
  local existing = { status = "published", statusSeen = "published", visibility = "private", galleryId = "g1",
    notifyRecipients = true }
  local collection = catalog:addPublishedCollection({ name = "Ceremonia", settings = existing })
  for _, nothing in ipairs({ {}, fake.observable.new({}) }) do
    T.eq(fake.runTask(Catalog.recordCollectionState, catalog, collection, nothing), nil)
  end
  T.eq(fake.runTask(Catalog.recordCollectionState, catalog, collection, nil), nil)
  T.eq(#catalog.gates, 0, "no change opens no gate")

  fake.runTask(Catalog.recordCollectionState, catalog, collection, { status = "archived", statusSeen = "archived" })
  T.eq(collection.settings, { status = "archived", statusSeen = "archived", visibility = "private", galleryId = "g1",
    notifyRecipients = true })
  T.eq(catalog.gates, { { kind = "full", name = "reading the gallery state from Quillaron", timeout = 30, outcome = "executed" } })

  fake.runTask(Catalog.recordCollectionState, catalog, collection, fake.observable.new({ visibility = "public" }))
  T.eq(collection.settings.visibility, "public", "changes given as an observable table")
  T.eq(collection.settings.galleryId, "g1")
end)

T.test("the walk over settings also works on observable tables", function()
  local Collections = require "QuillaronCollections"
  local function walk(t)
    local seen = {}
    for k, v in Collections.iterate(t) do
      seen[k] = v
    end
    return seen
  end
  T.eq(walk(fake.observable.new({ a = 1, b = "x" })), { a = 1, b = "x" })
  T.eq(walk({ c = true }), { c = true })
  for _, nothing in ipairs({ "text", 5, false }) do
    T.eq(walk(nothing), {}, tostring(nothing))
  end
  T.eq(walk(nil), {})
  T.eq(walk(io.stdout), {}, "userdata without a walk of its own")
end)
