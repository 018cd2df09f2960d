-- "Sync with Quillaron…": the dialog and its four actions against the scripted service.
local T = require "testing"
local fake = T.fake
local S = require "support"

local SELECT = {
  run = "In the Publish Services panel, select the Quillaron collection you want to sync.",
  runApprovals = "In the Publish Services panel, select the Quillaron collection whose approvals you want to apply.",
  runHighlights = "In the Publish Services panel, select the Quillaron collection whose picks you want to pull.",
}

local function Sync()
  return require "QuillaronSync"
end

-- Starts an action of the menu and lets it finish; answers the message boxes shown.
local function act(name, ...)
  Sync()[name](...)
  fake.run()
  return fake.state().messages
end

local function box(text, style)
  return { title = "Quillaron", message = text, style = style }
end

-- A published collection, selected in the Publish Services panel.
local function published(options)
  local w = S.world(options)
  S.publishAll(w)
  w.catalog.activeSources = { w.catalog.kAllPhotos, w.collection }
  w.galleryId = w.collection.remoteId
  return w
end

T.test("the collection actions need a Quillaron collection selected", function()
  for name, text in pairs(SELECT) do
    fake.reset()
    T.unloadPlugin()
    local catalog = fake.catalog.open()
    catalog.activeSources = { catalog.kAllPhotos, catalog:addCollection({ name = "Smart", smart = true }),
      catalog.kQuickCollectionIdentifier }
    T.eq(act(name, {}), { box(text, "info") }, name)
    T.eq(#fake.http.requests(), 0, name)
  end
end)

T.test("the collection actions need a token and a bound gallery", function()
  local cases = {
    { "no token", { token = false }, nil, "No stored token for this publish service." },
    { "never published", {}, function(w) w.collection.remoteId = nil end,
      "This collection is not yet bound to a gallery — publish it once to create one." },
  }
  for _, c in ipairs(cases) do
    for name, style in pairs({ run = "warning", runApprovals = "warning", runHighlights = "critical" }) do
      fake.reset()
      T.unloadPlugin()
      local w = S.world(c[2])
      w.catalog.activeSources = { w.collection }
      if c[3] then
        c[3](w)
      end
      T.eq(act(name, {}), { box(c[4], style) }, c[1] .. ", " .. name)
      T.eq(#fake.http.requests(), 0)
    end
  end
end)

T.test("restoring a mapping marks the photos this catalogue has as published", function()
  local w = S.world({ photos = 0 })
  local library = w.svc:addLibrary({ title = "Lib" })
  local album = w.svc:addAlbum({ libraryId = library.id, title = "Album" })
  local gallery = w.svc:addGallery({ libraryId = library.id, albumId = album.id, title = "Ceremony" })
  local items = {}
  for n = 1, 400 do
    items[n] = { photoUid = S.uid(n), versionUid = S.uid(n) .. ":" .. string.rep("0", 64), position = n - 1 }
  end
  w.svc.publications["pub-x"] = { id = "pub-x", items = items, state = "active" }
  gallery.currentPublicationId = "pub-x"

  -- A virtual copy that inherited photo 1's uid comes first in the catalogue.
  local masters = {}
  local copy = w.catalog:addPhoto({ uuid = S.uuid(5000), isVirtualCopy = true, fields = { photoUid = S.uid(1) } })
  for n = 1, 380 do
    local stored = n == 2 and (" " .. S.uid(n):upper()) or S.uid(n)
    masters[n] = w.catalog:addPhoto({ uuid = S.uuid(n), fields = { photoUid = stored } })
  end
  copy.raw.masterPhoto = masters[1]
  w.catalog:addPhoto({ uuid = S.uuid(6000) })
  local collection = w.catalog:addPublishedCollection({ name = "Restored", parent = w.album,
    settings = { galleryId = gallery.id } })
  w.catalog.activeSources = { collection }

  T.eq(act("run"), { box("Restored the mapping for 380 of 400 photos in the gallery.\n20 photos from the gallery "
    .. "are not in this catalog.", "info") })
  local marked = collection:getPublishedPhotos()
  T.eq(#marked, 380)
  T.eq({ marked[1]:getPhoto(), marked[1]:getRemoteId() }, { masters[1], S.uid(1) }, "the master, not its copy")
  T.eq(marked[2]:getRemoteId(), S.uid(2), "a stored uid in another spelling")
  T.eq(w.catalog.gates, { { kind = "full", name = "restoring the gallery mapping", timeout = 30, outcome = "executed" } })
  T.eq(w.catalog.writes[1].wasPublished, true)
  T.eq(w.svc:paths(), { "GET /v1/lightroom/galleries/" .. gallery.id .. "/manifest" })

  w.svc:fail("manifest$", { status = 404, body = S.envelope("NOT_FOUND", "No such gallery") }, 1)
  fake.state().messages = {}
  T.eq(act("run"), { box("Could not read the gallery: No such gallery", "warning") })
  T.eq(#w.catalog.gates, 1)
end)

local APPROVALS = function(w)
  return {
    { id = "v1", photoUid = S.uid(1), decision = "rejected", signedBy = "Anna", submittedAt = "2026-08-15T20:02:02Z" },
    { id = "v2", photoUid = S.uid(1), decision = "accepted", signedBy = "Jan", submittedAt = "2026-08-14T10:00:00Z" },
    { id = "v3", photoUid = S.uid(2), decision = "changes", note = "Crop tighter", signedBy = "Jan",
      submittedAt = "2026-08-14T11:00:00Z" },
    { id = "v4", photoUid = S.uid(99), decision = "accepted" },
    { id = "v5", photoUid = S.uid(3), decision = "postponed" },
  }
end

T.test("approvals: the decisive verdict per photo, colour labels when asked", function()
  local cases = {
    { "with colour labels", true, { "red", "yellow" } },
    { "without", false, { nil, nil } },
  }
  for _, c in ipairs(cases) do
    fake.reset()
    T.unloadPlugin()
    local w = published()
    w.svc.approvals[w.galleryId] = APPROVALS(w)
    local p = w.photos
    p[1].fields.approvalNote = "an older note"
    T.eq(act("runApprovals", c[2]), { box("Applied 2 approvals: 0 accepted, 1 with changes, 1 rejected.\n1 answers "
      .. "name photos that are not in this collection.", "info") }, c[1])
    T.eq({ p[1].fields.approval, p[1].fields.approvalNote }, { "Rejected — Anna, 2026-08-15", nil }, c[1])
    T.eq({ p[2].fields.approval, p[2].fields.approvalNote }, { "Changes requested — Jan, 2026-08-14", "Crop tighter" }, c[1])
    T.eq({ p[3].fields.approval, p[3].raw.colorNameForLabel }, { nil, nil }, c[1])
    T.eq({ p[1].raw.colorNameForLabel, p[2].raw.colorNameForLabel }, c[3], c[1])
    local last = w.catalog.gates[#w.catalog.gates]
    T.eq({ last.kind, last.name }, { "full", "applying Quillaron approvals" }, c[1])
  end

  fake.reset()
  T.unloadPlugin()
  local w = published()
  local gates = #w.catalog.gates
  T.eq(act("runApprovals", true), { box("Nobody has answered this gallery yet.", "info") })
  T.eq(#w.catalog.gates, gates, "nothing to write, no gate")
  w.svc:fail("approvals$", { status = 500, body = S.envelope("INTERNAL", "Broken") }, 1)
  fake.state().messages = {}
  T.eq(act("runApprovals", true), { box("Could not read the approvals: Broken", "warning") })
  w.svc.approvals[w.galleryId] = APPROVALS(w)
  w.catalog.busy = true
  fake.state().messages = {}
  T.eq(act("runApprovals", true), { box("The Lightroom catalog was busy for 30 s — applying Quillaron approvals was "
    .. "not saved. Close any open Lightroom windows and try again.", "critical") })
  T.eq(w.photos[1].fields.approval, nil)
end)

T.test("picks: marked, flagged and labelled as asked; unpicked photos keep flag and label", function()
  local w = published({ photos = 4 })
  local p = w.photos
  p[3].fields.highlight = "Pick"
  p[3].raw.pickStatus, p[3].raw.colorNameForLabel = -1, "blue"
  w.svc.highlights[w.galleryId] = {
    { photoUid = S.uid(1), highlighted = true, source = "manual" },
    { photoUid = S.uid(2), highlighted = true, source = "suggested" },
    { photoUid = S.uid(3), highlighted = false },
    { photoUid = S.uid(77), highlighted = true, source = "manual" },
    { highlighted = true },
  }
  T.eq(act("runHighlights", { flags = true, colorLabel = "purple" }), { box("Marked 2 of 3 picked photos in this "
    .. "collection.\n1 of them were picked by hand in Studio.", "info") })
  T.eq({ p[1].fields.highlight, p[1].raw.pickStatus, p[1].raw.colorNameForLabel }, { "Pick", 1, "purple" })
  T.eq({ p[2].fields.highlight, p[2].raw.pickStatus, p[2].raw.colorNameForLabel }, { "Pick", 1, "purple" })
  T.eq({ p[3].fields.highlight, p[3].raw.pickStatus, p[3].raw.colorNameForLabel }, { nil, -1, "blue" })
  T.eq({ p[4].fields.highlight, p[4].raw.pickStatus }, { nil, 0 }, "no item: untouched")
  T.eq(w.catalog.gates[#w.catalog.gates].name, "pulling Quillaron picks")

  fake.state().messages = {}
  p[1].raw.pickStatus, p[1].raw.colorNameForLabel = 0, "red"
  T.eq(#act("runHighlights", {}), 1)
  T.eq({ p[1].fields.highlight, p[1].raw.pickStatus, p[1].raw.colorNameForLabel }, { "Pick", 0, "red" },
    "only the field without flags or a colour")

  w.svc.highlights[w.galleryId] = { { photoUid = S.uid(1), highlighted = false } }
  fake.state().messages = {}
  T.eq(act("runHighlights", {}), { box("Nothing in this gallery is picked yet.", "info") })
  T.eq(p[1].fields.highlight, nil)
  w.svc:fail("highlights$", { error = { errorCode = "offline", name = "The Internet connection appears to be offline." } }, 1)
  fake.state().messages = {}
  T.eq(act("runHighlights", {}), { box("Could not read the picks: The Internet connection appears to be offline.",
    "critical") })
end)

-- A catalogue whose Quillaron service binds library L1, its album A1 and gallery G1.
local function structureWorld()
  local w = {}
  w.catalog = fake.catalog.open()
  import("LrPasswords").store(S.KEY, S.TOKEN)
  w.service = w.catalog:addPublishService({ settings = { credentialKey = S.KEY, apiOrigin = S.ORIGIN } })
  w.weddings = w.catalog:addPublishedCollectionSet({ name = "Weddings", service = w.service, remoteId = "L1" })
  w.kowalscy = w.catalog:addPublishedCollectionSet({ name = "Kowalscy", parent = w.weddings, remoteId = "A1" })
  w.catalog:addPublishedCollection({ name = "Ceremony", parent = w.kowalscy, remoteId = "G1" })
  w.svc = fake.service.start({ origin = S.ORIGIN, token = S.TOKEN })
  w.svc:addLibrary({ id = "L1", title = "Weddings" })
  w.svc:addAlbum({ id = "A1", libraryId = "L1", title = "Kowalscy" })
  w.svc:addGallery({ id = "G1", libraryId = "L1", albumId = "A1", title = "Ceremony" })
  w.svc:addGallery({ id = "G2", libraryId = "L1", albumId = "A1", title = "Party" })
  w.svc:addLibrary({ id = "L2", title = "Portraits" })
  w.svc:addAlbum({ id = "A2", libraryId = "L2", title = "Ewa (akceptacja)" })
  return w
end

local function tree(container, depth)
  local out = {}
  depth = depth or ""
  for _, set in ipairs(container:getChildCollectionSets()) do
    out[#out + 1] = depth .. set.name .. " [" .. tostring(set.remoteId) .. "]"
    for _, line in ipairs(tree(set, depth .. "  ")) do
      out[#out + 1] = line
    end
  end
  for _, c in ipairs(container:getChildCollections()) do
    out[#out + 1] = depth .. c.name .. " (" .. tostring(c.remoteId) .. ")"
  end
  return out
end

T.test("pulling the structure adds what is missing, in place, once", function()
  local w = structureWorld()
  T.eq(act("runStructure"), { box("Added: libraries 1, albums 1, galleries 1. Existing ones were left untouched.",
    "info") })
  T.eq(tree(w.service), {
    "Weddings [L1]",
    "  Kowalscy [A1]",
    "    Ceremony (G1)",
    "    Party (G2)",
    "Portraits [L2]",
    "  Ewa (akceptacja) [A2]",
  })
  T.eq(w.catalog.gates, { { kind = "full", name = "pulling the structure from Quillaron", timeout = 30,
    outcome = "executed" } })
  T.eq(w.svc:paths(), {
    "GET /v1/lightroom/libraries",
    "GET /v1/lightroom/libraries/L1/albums",
    "GET /v1/lightroom/libraries/L1/albums/A1/galleries",
    "GET /v1/lightroom/libraries/L2/albums",
    "GET /v1/lightroom/libraries/L2/albums/A2/galleries",
  })

  fake.state().messages = {}
  T.eq(act("runStructure"), { box("The structure in Lightroom already matches Quillaron — nothing needed to be added.",
    "info") })
  T.eq(#w.catalog.gates, 1, "nothing to add, no gate")
end)

T.test("pulling the structure never re-binds a set bound elsewhere", function()
  local w = structureWorld()
  -- The photographer's own unbound set of the library's name is taken; a set named
  -- like the other library but bound to something else is not.
  w.catalog:addPublishedCollectionSet({ name = "Portraits", service = w.service, remoteId = "L-other" })
  w.catalog:addPublishedCollection({ name = "Party", parent = w.kowalscy, settings = { galleryId = "G-other" } })
  local own = w.catalog:addPublishedCollectionSet({ name = "Studio", service = w.service })
  w.svc:addLibrary({ id = "L3", title = "Studio" })
  w.svc:addAlbum({ id = "A3", libraryId = "L3", title = "Kids" })
  T.eq(act("runStructure"), { box("Added: libraries 1, albums 1, galleries 0. Existing ones were left untouched.\n"
    .. "Not added, because a set or collection of the same name in Lightroom already stands for something else, or it "
    .. "would sit inside one that was not added: gallery \"Party\", library \"Portraits\", album \"Ewa "
    .. "(akceptacja)\".", "info") })
  T.eq(own.remoteId, "L3")
  T.eq(tree(w.service), {
    "Weddings [L1]",
    "  Kowalscy [A1]",
    "    Ceremony (G1)",
    "    Party (nil)",
    "Portraits [L-other]",
    "Studio [L3]",
    "  Kids [A3]",
  })
end)

T.test("pulling the structure: services, tokens and failed reads", function()
  local cases = {
    { "no Quillaron service", function(w) w.catalog.services = {} end,
      box("First create a Quillaron publish service and paste a token into it.", "info") },
    { "two services", function(w) w.catalog:addPublishService({}) end,
      box("This catalog has more than one Quillaron service. For now, the structure can be pulled only when there is "
        .. "exactly one.", "warning") },
    { "another plug-in's service does not count", function(w) w.catalog:addPublishService({ pluginId = "com.other" })
      w.svc:fail("libraries$", { status = 401, body = "" }, 1) end,
      box("Could not read the libraries: request failed", "warning") },
    { "no token", function() import("LrPasswords").store(S.KEY, "") end,
      box("No stored token for this publish service.", "warning") },
    { "albums unreadable", function(w) w.svc:fail("L2/albums$", { status = 500, body = S.envelope("INTERNAL", "Broken") }, 1) end,
      box("Could not read the albums: Broken", "warning") },
    { "galleries unreadable", function(w) w.svc:fail("galleries$", { status = 403, body = S.envelope("FORBIDDEN", "No") }, 1) end,
      box("Could not read the galleries: No", "warning") },
  }
  for _, c in ipairs(cases) do
    fake.reset()
    T.unloadPlugin()
    local w = structureWorld()
    c[2](w)
    T.eq(act("runStructure"), { c[3] }, c[1])
    T.eq(#w.catalog.gates, 0, c[1])
    T.settled(c[1])
  end
end)

-- Opens the menu's dialog; `choose` plays the photographer (gets the dialog's
-- arguments and its property table) and answers the dialog.
local function menu(choose)
  local shown
  fake.state().modalAnswer = function(args)
    shown = args
    return choose(args, args.contents.bind_to_object)
  end
  dofile(T.settings.pluginDir .. "/QuillaronSyncMenu.lua")
  fake.run()
  return shown
end

T.test("the menu's dialog starts the chosen action", function()
  local w = published()
  local tasks = fake.state().tasksStarted
  local seen
  local shown = menu(function(args, props)
    seen = {
      props.action, props.colorLabels, props.pickFlags, props.pickColor,
      fake.view.get(fake.view.findByTitle(args.contents, "checkbox", "Also flag the picked photos"), "enabled", props),
    }
    return "cancel"
  end)
  T.eq({ shown.title, shown.actionVerb }, { "Sync with Quillaron", "Run" })
  T.eq(seen, { "approvals", true, false, "none", false })
  T.eq(fake.state().tasksStarted, tasks, "cancelled: nothing runs")
  local radios = {}
  fake.view.find(shown.contents, function(e)
    if e.viewType == "radio_button" then
      radios[#radios + 1] = e.checked_value
    end
    return false
  end)
  T.eq(radios, { "approvals", "mapping", "highlights", "structure" })

  -- Picks, flagged and labelled green.
  w.svc.highlights[w.galleryId] = { { photoUid = S.uid(1), highlighted = true } }
  menu(function(args, props)
    local radio = fake.view.findByTitle(args.contents, "radio_button", "Pull the photographer's picks into the selected collection")
    fake.view.set(radio, "value", radio.checked_value, props)
    local flag = fake.view.findByTitle(args.contents, "checkbox", "Also flag the picked photos")
    T.eq(fake.view.get(flag, "enabled", props), true)
    fake.view.set(flag, "value", true, props)
    local colour = fake.view.find(args.contents, function(e) return e.viewType == "popup_menu" end)
    T.eq(colour.items[1], { title = "leave alone", value = "none" })
    fake.view.set(colour, "value", "green", props)
    return "ok"
  end)
  T.eq({ w.photos[1].fields.highlight, w.photos[1].raw.pickStatus, w.photos[1].raw.colorNameForLabel },
    { "Pick", 1, "green" })
  T.eq(fake.state().messages[1].message, "Marked 1 of 1 picked photos in this collection.")

  local expected = {
    { "Apply approvals to the selected collection", "Nobody has answered this gallery yet." },
    { "Restore mapping for the selected collection", "Restored the mapping for 3 of 3 photos in the gallery." },
    { "Pull structure from Quillaron", "The structure in Lightroom already matches Quillaron — nothing needed to be "
      .. "added." },
  }
  for _, c in ipairs(expected) do
    fake.state().messages = {}
    menu(function(args, props)
      local radio = fake.view.findByTitle(args.contents, "radio_button", c[1])
      fake.view.set(radio, "value", radio.checked_value, props)
      return "ok"
    end)
    T.eq(fake.state().messages, { box(c[2], "info") }, c[1])
  end
end)
