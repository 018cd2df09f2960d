-- What a collection or set stands for, the gallery state rules, and the collection
-- callbacks of the publish service.
local T = require "testing"
local fake = T.fake
local S = require "support"

local function parents(...)
  local list = {}
  for i, p in ipairs({ ... }) do
    list[i] = { localCollectionId = 100 + i, name = p[1], remoteCollectionId = p[2] }
  end
  return list
end

T.test("approval albums by the name's suffix", function()
  local Collections = require "QuillaronCollections"
  local cases = {
    { "Wesele (akceptacja)", "approval" },
    { "Wesele (AKCEPTACJA )", "approval" },
    { "Wesele ( Akceptacja )  ", "approval" },
    { "Wesele(akceptacja)", "approval" },
    { "Wesele akceptacja", "standard" },
    { "Wesele (akceptacja) final", "standard" },
    { "Wesele [akceptacja]", "standard" },
    { nil, "standard" },
  }
  for _, c in ipairs(cases) do
    T.eq(Collections.albumKindOf(c[1]), c[2], tostring(c[1]))
  end
end)

T.test("names: empty, and at most 120 characters counted as characters", function()
  local Collections = require "QuillaronCollections"
  local cases = {
    { string.rep("ż", 120), true },
    { "  " .. string.rep("a", 120) .. "  ", true },
    { string.rep("a", 121), false, "The name can be at most 120 characters." },
    { string.rep("ł", 121), false, "The name can be at most 120 characters." },
    { "   ", false, "The name cannot be empty." },
    { "", false, "The name cannot be empty." },
    { 7, false, "The name cannot be empty." },
  }
  for _, c in ipairs(cases) do
    T.eq({ Collections.validateName(c[1]) }, { c[2], c[3] }, tostring(c[1]):sub(1, 20))
  end
  local provider = require "QuillaronPublishServiceProvider"
  T.eq({ provider.validatePublishedCollectionName("   ") }, { false, "The name cannot be empty." })
end)

T.test("placements", function()
  local Collections = require "QuillaronCollections"
  local NOT_IN_ALBUM = "This collection is not inside an album. The Quillaron structure is library → album → "
    .. "gallery, so the collection must sit in an album set."
  local cases = {
    { "the default collection", { isDefaultCollection = true, parents = {} },
      { ok = false, message = "The default collection does not publish to Quillaron. Create a \"library\" set with "
        .. "an \"album\" set inside, and move the collection there." } },
    { "directly under the service", { parents = {} }, { ok = false, message = NOT_IN_ALBUM } },
    { "no parents at all", {}, { ok = false, message = NOT_IN_ALBUM } },
    { "a third level", { parents = parents({ "L" }, { "A" }, { "X" }) },
      { ok = false, message = "Quillaron has three levels: library, album and gallery. Move the collection up." } },
    { "library and album, never published", { parents = parents({ "Wesela" }, { "Kowalscy (akceptacja)" }) },
      { ok = true, libraryTitle = "Wesela", albumTitle = "Kowalscy (akceptacja)", albumKind = "approval",
        localCollectionId = 102 } },
    { "library and album with ids", { parents = parents({ "Wesela", "lib-1" }, { "Kowalscy", 42 }) },
      { ok = true, libraryId = "lib-1", libraryTitle = "Wesela", albumId = "42", albumTitle = "Kowalscy",
        albumKind = "standard", localCollectionId = 102 } },
    { "one set standing for an album of a known library", { parents = parents({ "Kowalscy", "lib-1/alb-2" }) },
      { ok = true, libraryId = "lib-1", albumId = "alb-2", albumTitle = "Kowalscy", albumKind = "standard",
        localCollectionId = 101 } },
    { "one set without an album reference", { parents = parents({ "Wesela", "lib-1" }) },
      { ok = false, message = "The collection sits directly in \"Wesela\". Create a collection set for the album "
        .. "inside it and move this collection there." } },
    { "one set without a name", { parents = parents({ nil }) },
      { ok = false, message = "The collection sits directly in \"?\". Create a collection set for the album inside "
        .. "it and move this collection there." } },
  }
  for _, c in ipairs(cases) do
    T.eq(Collections.placementOf(c[2]), c[3], c[1])
  end
end)

T.test("ids: remote ids, album references, rename targets and bound galleries", function()
  local Collections = require "QuillaronCollections"
  local remote = { { 42, "42" }, { "", nil }, { nil, nil }, { "lib/alb", "alb" }, { "g-1", "g-1" }, { "a/b/c", "a/b/c" } }
  for _, c in ipairs(remote) do
    T.eq(Collections.remoteIdOf(c[1]), c[2], tostring(c[1]))
  end
  local refs = { { "lib", "alb", "lib/alb" }, { "", "alb", nil }, { "l/x", "alb", nil }, { "lib", nil, nil } }
  for _, c in ipairs(refs) do
    T.eq(Collections.encodeAlbumRef(c[1], c[2]), c[3], tostring(c[3]))
  end
  T.eq({ Collections.decodeAlbumRef("lib/alb") }, { "lib", "alb" })
  for _, bad in ipairs({ "lib/", "/alb", "a/b/c", "plain", 7 }) do
    T.eq(Collections.decodeAlbumRef(bad), nil, tostring(bad))
  end

  local gallery = {
    { { collectionSettings = { galleryId = "g-set" }, remoteId = "g-remote" }, "g-set" },
    { { collectionSettings = fake.observable.new({ galleryId = "" }), remoteId = "g-remote" }, "g-remote" },
    { { collectionSettings = {}, remoteId = 5 }, nil },
    { {}, nil },
  }
  for i, c in ipairs(gallery) do
    T.eq(Collections.galleryIdOf(c[1]), c[2], "gallery " .. i)
  end

  local renames = {
    { "the default collection", { isDefaultCollection = true, remoteId = "g" }, {} },
    { "a gallery", { parents = parents({ "L" }, { "A" }), remoteId = "g-1" }, { "gallery", "g-1" } },
    { "a gallery never published", { parents = parents({ "L" }, { "A" }) }, {} },
    { "an album set", { parents = parents({ "L" }), remoteId = "alb-2" }, { "album", "alb-2" } },
    { "an album set of an earlier layout", { parents = parents({ "L" }), remoteId = "lib-1/alb-2" }, { "album", "alb-2" } },
    { "a library set", { parents = {}, remoteId = 7 }, { "library", "7" } },
    { "a set never published", { parents = {} }, {} },
  }
  for _, c in ipairs(renames) do
    T.eq({ Collections.renameTargetOf(c[2]) }, c[3], c[1])
  end
end)

T.test("the gallery state table: pending, adopted and accepted", function()
  local Collections = require "QuillaronCollections"
  local cases = {
    { "hidden chosen, published seen, published remotely: hidden is pending",
      { status = "hidden", statusSeen = "published" }, { status = "published" },
      { status = "hidden" }, nil },
    { "both published, archived in Studio: adopted",
      { status = "published", statusSeen = "published" }, { status = "archived" },
      nil, { status = "archived", statusSeen = "archived" } },
    { "a draft not sent yet is not overwritten by Studio's archived",
      { status = "draft", statusSeen = "published" }, { status = "archived" },
      { status = "draft" }, nil },
    { "a gallery just created with the chosen state: only the seen fields are set",
      { status = "published", visibility = "private" }, { status = "published", visibility = "private" },
      nil, { status = "published", statusSeen = "published", visibility = "private", visibilitySeen = "private" } },
    { "everything in step",
      { status = "hidden", statusSeen = "hidden", visibility = "public", visibilitySeen = "public" },
      { status = "hidden", visibility = "public" }, nil, nil },
    { "visibility changed in Lightroom, status changed in Studio",
      { status = "published", statusSeen = "published", visibility = "private", visibilitySeen = "public" },
      { status = "draft", visibility = "public" },
      { visibility = "private" }, { status = "draft", statusSeen = "draft" } },
    { "values the service does not offer are neither sent nor adopted",
      { status = "deleted", statusSeen = "published", visibility = "secret" }, { status = "deleted", visibility = "x" },
      nil, nil },
    { "nothing chosen: the service's state is taken",
      {}, { status = "published", visibility = "public" },
      nil, { status = "published", statusSeen = "published", visibility = "public", visibilitySeen = "public" } },
  }
  for _, c in ipairs(cases) do
    local settings = fake.observable.new(c[2])
    T.eq(Collections.pendingState(settings, c[3]), c[4], c[1] .. " (pending)")
    T.eq(Collections.adoptState(settings, c[3]), c[5], c[1] .. " (adopted)")
  end
  T.eq(Collections.pendingState({ status = "hidden", statusSeen = "published" }), { status = "hidden" }, "no remote")
  T.eq(Collections.acceptedState({ status = "hidden" }), { status = "hidden", statusSeen = "hidden" })
  T.eq(Collections.acceptedState({ status = "draft", visibility = "private" }),
    { status = "draft", statusSeen = "draft", visibility = "private", visibilitySeen = "private" })
  T.eq(Collections.acceptedState(nil), nil)
  T.eq({ Collections.notifyRecipients({ notifyRecipients = true }, {}), Collections.notifyRecipients({},
    fake.observable.new({ notifyRecipients = true })), Collections.notifyRecipients({}, {}) }, { true, true, false })
end)

T.test("settings keep only what Lightroom can store", function()
  local Collections = require "QuillaronCollections"
  local settings = fake.observable.new({ status = "draft", count = 3, notify = true, list = { 1 }, [1] = "x" })
  T.eq(Collections.sanitizeSettings(settings), { status = "draft", count = 3, notify = true })
  local provider = require "QuillaronPublishServiceProvider"
  provider.updateCollectionSetSettings({}, { collectionSettings = settings })
  T.eq(fake.observable.values(settings), { status = "draft", count = 3, notify = true })
end)

T.test("the structure plan matches by id only, parents first", function()
  local Collections = require "QuillaronCollections"
  local remote = {
    { id = "L1", title = "Weddings", albums = {
      { id = "A1", title = "Kowalscy", galleries = { { id = "G1", title = "Ceremony" }, { id = "G2", title = "" } } },
      { id = "", title = "broken" },
    } },
    { id = "L2", title = "Portraits", albums = { { id = "A2", title = "Ewa", galleries = { { id = "G3", title = "X" } } } } },
    { title = "no id", albums = { { id = "A9", title = "orphan" } } },
  }
  local plan = Collections.structurePlan(remote, { sets = { L1 = true, A2 = true }, collections = { G3 = true } })
  T.eq(plan.creations, {
    { kind = "album", remoteId = "A1", name = "Kowalscy", parentRemoteId = "L1" },
    { kind = "gallery", remoteId = "G1", name = "Ceremony", parentRemoteId = "A1" },
    { kind = "gallery", remoteId = "G2", name = "Gallery", parentRemoteId = "A1" },
    { kind = "library", remoteId = "L2", name = "Portraits" },
  })
  T.eq(plan.counts, { libraries = 1, albums = 1, galleries = 2 })
  T.eq(Collections.structureSummary(plan), "Added: libraries 1, albums 1, galleries 2. Existing ones were left untouched.")
  local none = Collections.structurePlan({}, {})
  T.eq(Collections.structureSummary(none),
    "The structure in Lightroom already matches Quillaron — nothing needed to be added.")
  none.skipped = { { kind = "album", name = "Kowalscy" } }
  T.eq(Collections.structureSummary(none), "Added: libraries 0, albums 0, galleries 0. Existing ones were left "
    .. "untouched.\nNot added, because a set or collection of the same name in Lightroom already stands for something "
    .. "else, or it would sit inside one that was not added: album \"Kowalscy\".")
end)

local function dialog(kind, info)
  local provider = require "QuillaronPublishServiceProvider"
  local f = fake.view.LrView.osFactory()
  local view = provider[kind](f, {}, info)
  local texts = {}
  fake.view.find(view, function(e)
    if e.viewType == "static_text" then
      texts[#texts + 1] = e.title
    end
    return false
  end)
  return view, texts
end

T.test("the collection set and collection dialogs", function()
  local library = fake.observable.new({})
  local _, texts = dialog("viewForCollectionSetSettings", { collectionSettings = library, parents = {} })
  T.eq(library.status, "published", "a missing status is set")
  T.eq(texts, {
    "This set is a library in Quillaron. Sets inside it are albums, and collections in them are galleries.",
    "It is created on first publish under the name you type here. You can also pull the existing structure: "
      .. "Library → Plug-in Extras → Sync with Quillaron.",
    "Status",
    "Applied when this set is created in Quillaron. Afterwards it is changed in Studio.",
  })
  local album = fake.observable.new({ status = "draft" })
  local view
  view, texts = dialog("viewForCollectionSetSettings", { collectionSettings = album, parents = parents({ "L" }) })
  T.eq({ album.status, texts[1] }, { "draft", "This set is an album in Quillaron. Collections inside it are galleries." })
  local menu = fake.view.find(view, function(e) return e.viewType == "popup_menu" end)
  T.eq(menu.items[1], { value = "draft", title = "Draft — nobody sees it yet" })
  T.eq(#menu.items, 4)
  T.eq(fake.view.get(menu, "value", view.bind_to_object), "draft")

  local settings = fake.observable.new({})
  view, texts = dialog("viewForCollectionSettings", { collectionSettings = settings,
    parents = parents({ "Weddings" }, { "Kowalscy (akceptacja)" }) })
  T.eq({ settings.status, settings.visibility }, { "published", "public" })
  T.eq(texts[1], "Publishes to the album \"Kowalscy (akceptacja)\".")
  T.ok(fake.view.findByTitle(view, "checkbox", "Notify recipients after publishing this gallery"))
  T.eq(texts[#texts], "Quillaron applies the watermark according to the studio settings. Do not add one in the "
    .. "export settings, or the recipient will see two.")
  local box = fake.view.findByTitle(view, "checkbox", "Notify recipients after publishing this gallery")
  fake.view.set(box, "value", true, view.bind_to_object)
  T.eq(settings.notifyRecipients, true)

  _, texts = dialog("viewForCollectionSettings", { collectionSettings = fake.observable.new({}), parents = {} })
  T.match(texts[1], "^This collection is not inside an album%.")
  T.eq(#fake.http.requests(), 0, "the dialogs never call the service")
end)

T.test("a changed gallery state is pushed at once and recorded; failures are silent", function()
  local cases = {
    { "sent and recorded", { status = 200, body = '{"data":{"id":"gal-1","status":"hidden"}}' },
      { status = "hidden", statusSeen = "hidden", visibility = "public", visibilitySeen = "public" }, 1 },
    { "refused: nothing recorded", { status = 500, body = "" },
      { status = "hidden", statusSeen = "published", visibility = "public", visibilitySeen = "public" }, 1 },
  }
  for _, c in ipairs(cases) do
    fake.reset()
    T.unloadPlugin()
    local w = S.world({ settings = { status = "published", statusSeen = "published", visibility = "public",
      visibilitySeen = "public" } })
    w.collection.remoteId = "gal-1"
    local provider = require "QuillaronPublishServiceProvider"
    local settings = fake.observable.new(w.collection.settings)
    settings.status = "hidden"
    settings.junk = { 1 }
    fake.http.answer(c[2])
    provider.updateCollectionSettings(w.service:getPublishSettings(), { collectionSettings = settings,
      publishedCollection = w.collection, parents = w.collection:getCollectionInfoSummary().parents })
    T.eq(settings.junk, nil, c[1])
    -- Lightroom stores what the dialog left once the callback returns.
    w.collection.settings = fake.observable.values(settings)
    fake.run()
    local request = fake.http.requests()[1]
    T.eq(request.url, S.ORIGIN .. "/v1/lightroom/galleries/gal-1/state", c[1])
    T.match(request.body, '"operationKey":"lr:gallery%-state:', c[1])
    T.match(request.body, '"status":"hidden"}$', c[1])
    T.eq(w.collection.settings, c[3], c[1])
    T.eq(#fake.state().messages, 0, c[1])
    T.settled(c[1])
  end

  -- Nothing pending, no gallery, or no token: nothing is sent.
  local quiet = {
    { { status = "published", statusSeen = "published" }, "gal-1", true },
    { { status = "hidden" }, nil, true },
    { { status = "hidden" }, "gal-1", false },
  }
  for i, c in ipairs(quiet) do
    fake.reset()
    T.unloadPlugin()
    local w = S.world({ token = c[3] })
    w.collection.remoteId = c[2]
    local provider = require "QuillaronPublishServiceProvider"
    provider.updateCollectionSettings(w.service:getPublishSettings(), { collectionSettings = fake.observable.new(c[1]),
      publishedCollection = w.collection })
    fake.run()
    T.eq({ fake.state().tasksStarted, #fake.http.requests() }, { 0, 0 }, "quiet " .. i)
  end
end)

T.test("renames go to the service by kind; a failure asks Lightroom to revert", function()
  local w = S.world()
  local provider = require "QuillaronPublishServiceProvider"
  local settings = w.service:getPublishSettings()
  w.svc:addLibrary({ id = "lib-1", title = "Lib" })
  w.svc:addAlbum({ id = "alb-2", libraryId = "lib-1", title = "Album" })
  w.svc:addGallery({ id = "gal-3", libraryId = "lib-1", albumId = "alb-2", title = "Ceremony" })
  w.collection.settings.galleryId = "gal-3"
  local cases = {
    { "an album set", { name = "Kowalscy", parents = parents({ "Lib", "lib-1" }), remoteId = "alb-2",
      publishedCollection = w.album }, "POST /v1/lightroom/albums/alb-2/rename" },
    { "a library set", { name = "Weddings", parents = {}, remoteId = "lib-1", publishedCollection = w.library },
      "POST /v1/lightroom/libraries/lib-1/rename" },
    { "a gallery bound in its settings", { name = "Ceremony 2", parents = parents({ "Lib" }, { "Album" }),
      publishedCollection = w.collection }, "POST /v1/lightroom/galleries/gal-3/rename" },
    { "a set never published", { name = "New", parents = {}, publishedCollection = w.library }, nil },
    { "the default collection", { name = "X", isDefaultCollection = true, remoteId = "gal-3" }, nil },
  }
  for _, c in ipairs(cases) do
    local before = #w.svc.log
    T.eq({ S.protected(provider.renamePublishedCollection, settings, c[2]) }, { true }, c[1])
    local line = w.svc:paths()[before + 1]
    T.eq(line, c[3], c[1])
    if c[3] then
      T.eq(w.svc.log[before + 1].body.title, c[2].name, c[1])
      T.match(w.svc.log[before + 1].key, "^lr:rename:", c[1])
    end
  end
  T.eq(provider.renamePublishedCollectionSet, provider.renamePublishedCollection)
  T.eq(w.svc.albums[1].title, "Kowalscy")

  local ok, err = S.protected(provider.renamePublishedCollection, settings, { name = "Y", parents = {},
    remoteId = "lib-404" })
  T.eq({ ok, err }, { false, "Could not rename the library in Quillaron: Nothing to rename" })
  import("LrPasswords").store(S.KEY, "")
  ok, err = S.protected(provider.renamePublishedCollection, settings, { name = "Y", parents = {}, remoteId = "lib-1" })
  T.eq({ ok, err }, { false, "no stored token" })
end)

T.test("moving a collection where it cannot publish is refused at once", function()
  local provider = require "QuillaronPublishServiceProvider"
  local cases = {
    { {}, "This collection is not inside an album. The Quillaron structure is library → album → gallery, so the "
      .. "collection must sit in an album set." },
    { parents({ "L" }, { "A" }, { "B" }), "Quillaron has three levels: library, album and gallery. Move the "
      .. "collection up." },
  }
  for _, c in ipairs(cases) do
    T.raises(function() provider.reparentPublishedCollection({}, { parents = c[1] }) end, c[2])
  end
  provider.reparentPublishedCollection({}, { parents = parents({ "L" }, { "A" }) })
end)

T.test("ids in service paths stay single segments", function()
  local Api = require "QuillaronApi"
  local cases = {
    { { "gal-1" }, "/v1/lightroom/galleries/gal-1/state" },
    { { "../../session/revoke" }, "/v1/lightroom/galleries/..%2F..%2Fsession%2Frevoke/state" },
    { { ".." }, "/v1/lightroom/galleries/%2E%2E/state" },
    { { "a b?c#d" }, "/v1/lightroom/galleries/a%20b%3Fc%23d/state" },
    { { 17 }, "/v1/lightroom/galleries/17/state" },
  }
  for _, c in ipairs(cases) do
    T.eq(Api.path("/v1/lightroom/galleries/%s/state", unpack(c[1])), c[2], tostring(c[1][1]))
  end
  T.eq(Api.path("/v1/lightroom/versions/%s/content", S.uid(1) .. ":" .. string.rep("f", 64)),
    "/v1/lightroom/versions/" .. S.uid(1) .. ":" .. string.rep("f", 64) .. "/content", "a version uid keeps its colon")
end)
