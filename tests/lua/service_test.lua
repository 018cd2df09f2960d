-- The publish service's definition, its simple callbacks and the sign-in part of its
-- dialog, driven as Lightroom drives them.
local T = require "testing"
local fake = T.fake

local PREFIX = T.settings.tokenPrefix
local ORIGIN = "https://api.example.test"
local CONNECT_HINT = "Click \"Connect through the Quillaron app\" — or paste a token issued in Studio, "
  .. "in the \"Lightroom plug-in\" section."

local function Provider()
  return require "QuillaronPublishServiceProvider"
end

-- Opens the service dialog: startDialog, then the top section as Lightroom builds it.
local function openDialog(initial)
  local provider = Provider()
  local values = { credentialKey = "", apiOrigin = ORIGIN, studioName = "", notifyRecipients = false }
  for k, v in pairs(initial or {}) do
    values[k] = v
  end
  local settings = fake.observable.new(values)
  provider.startDialog(settings)
  local f = fake.view.LrView.osFactory()
  local sections = provider.sectionsForTopOfDialog(f, settings)
  local dialog = { provider = provider, settings = settings, sections = sections }
  function dialog.button(title)
    return fake.view.findByTitle(sections, "push_button", title)
  end
  function dialog.click(title)
    return fake.view.click(dialog.button(title), settings)
  end
  function dialog.enabled(title)
    return fake.view.get(dialog.button(title), "enabled", settings) ~= false
  end
  function dialog.tokenField()
    return fake.view.find(sections, function(e) return e.viewType == "edit_field" end)
  end
  function dialog.paste(text)
    fake.view.set(dialog.tokenField(), "value", text, settings)
  end
  return dialog
end

local function tokenAnswer(token, studio)
  return { status = 200, body = string.format('{"data":{"token":"%s","tenantDisplayName":"%s"}}', token, studio) }
end

local SESSION_OK = { status = 200, body = '{"data":{"tenantDisplayName":"Studio Ala","expiresAt":"2027-01-01T00:00:00Z"}}' }

T.test("the service definition", function()
  local provider = Provider()
  T.eq(provider.allowFileFormats, { "JPEG" })
  T.eq(provider.allowColorSpaces, { "sRGB" })
  T.eq(provider.hideSections, { "exportLocation", "video" })
  T.eq(provider.exportPresetFields, {
    { key = "credentialKey", default = "" },
    { key = "apiOrigin", default = T.settings.apiOrigin },
    { key = "studioName", default = "" },
    { key = "notifyRecipients", default = false },
  })
  T.eq({ provider.supportsIncrementalPublish, provider.small_icon, provider.titleForPhotoRating,
    provider.deleteFirstOnPublish, provider.imposeSortOrderOnPublishedCollection },
    { true, "QuillaronIcon.png", "Likes", true, false })
  T.eq(provider.getCollectionBehaviorInfo({}), {
    defaultCollectionName = "Gallery", defaultCollectionCanBeDeleted = true, canAddCollection = true,
    maxCollectionSetDepth = 2,
  })
  T.eq(provider.canAddCommentsToService({}), false)
  T.eq(provider.shouldDeletePhotosFromServiceOnDeleteFromCatalog({}, 3), "ignore")
  local id = T.settings.toolkitId
  T.eq(provider.metadataThatTriggersRepublish({}), {
    default = true, customMetadata = false, [id .. ".*"] = false, [id .. ".photoUid"] = false,
  })
end)

T.test("deleting a published collection leaves its gallery alone", function()
  local provider = Provider()
  provider.deletePublishedCollection({ credentialKey = "k" }, { name = "G", remoteId = "g1" })
  provider.endDialogForCollectionSettings({}, {})
  provider.endDialogForCollectionSetSettings({}, {})
  fake.run()
  T.eq(#fake.http.requests(), 0)
  T.eq(fake.state().tasksStarted, 0)
end)

T.test("export settings are forced to JPEG in sRGB at 8 bits", function()
  local provider = Provider()
  local cases = {
    { "an old TIFF preset", { LR_format = "TIFF", LR_export_colorSpace = "AdobeRGB", LR_export_bitDepth = 16 },
      { LR_format = "JPEG", LR_export_colorSpace = "sRGB", LR_export_bitDepth = 8, LR_jpeg_quality = 0.9,
        LR_removeLocationMetadata = false } },
    { "chosen quality and location removal stay",
      { LR_format = "JPEG", LR_jpeg_quality = 0.7, LR_removeLocationMetadata = true },
      { LR_format = "JPEG", LR_export_colorSpace = "sRGB", LR_export_bitDepth = 8, LR_jpeg_quality = 0.7,
        LR_removeLocationMetadata = true } },
  }
  for _, c in ipairs(cases) do
    local settings = fake.observable.new(c[2])
    provider.updateExportSettings(settings)
    T.eq(fake.observable.values(settings), c[3], c[1])
  end
end)

T.test("opening the dialog makes the credential key once and says what is stored", function()
  local dialog = openDialog()
  local key = dialog.settings.credentialKey
  T.match(key, "^quillaron%-token%-%d+%-%d%d%d%d%d%d$")
  T.eq(dialog.settings.connectionStatus, CONNECT_HINT)
  T.eq({ dialog.settings.pastedToken, dialog.settings.isBusy, dialog.settings.isConnecting,
    dialog.settings.connectCancelled }, { "", false, false, false })

  local LrPasswords = import "LrPasswords"
  LrPasswords.store("key-1", PREFIX .. "tok")
  local cases = {
    { "Studio Ala", "A token is stored for studio Studio Ala. Click \"Save and test\" to check." },
    { "", "A token is stored for studio ?. Click \"Save and test\" to check." },
  }
  for _, c in ipairs(cases) do
    local again = openDialog({ credentialKey = "key-1", studioName = c[1] })
    T.eq(again.settings.credentialKey, "key-1", "an existing key is kept")
    T.eq(again.settings.connectionStatus, c[2])
  end
  LrPasswords.store("key-1", "")
  T.eq(openDialog({ credentialKey = "key-1" }).settings.connectionStatus, CONNECT_HINT, "a signed-out entry")
end)

T.test("the dialog's top section", function()
  local dialog = openDialog()
  local section = dialog.sections[1]
  T.eq(#dialog.sections, 1)
  T.eq(section.title, "Quillaron (plug-in 0.12.1)")
  T.eq(fake.view.get(section, "synopsis", dialog.settings), CONNECT_HINT)
  local field = dialog.tokenField()
  T.eq({ field.width_in_chars, field.immediate, field.placeholder_string }, { 40, true, PREFIX .. "…" })
  local status = fake.view.find(dialog.sections, function(e) return e.height_in_lines == 2 end)
  T.eq(fake.view.get(status, "title", dialog.settings), CONNECT_HINT)
  local box = fake.view.findByTitle(dialog.sections, "checkbox", "Notify recipients after publishing")
  fake.view.set(box, "value", true, dialog.settings)
  T.eq(dialog.settings.notifyRecipients, true)
  T.ok(fake.view.findByTitle(dialog.sections, "static_text",
    "Quillaron applies the watermark according to the studio settings. Do not add one in the export settings, "
      .. "or the recipient will see two."), "the watermark note")
  for _, title in ipairs({ "Quillaron app", "Token from Studio" }) do
    T.ok(fake.view.findByTitle(dialog.sections, "static_text", title), title)
  end
  T.eq(dialog.enabled("Cancel"), false, "nothing to cancel")
end)

T.test("Save and test stores the pasted token, clears it from the dialog and tests it", function()
  local dialog = openDialog()
  dialog.paste(PREFIX .. "pasted\n")
  fake.http.answer(SESSION_OK)
  T.ok(dialog.click("Save and test"))
  T.eq(dialog.enabled("Save and test"), false, "disabled while busy")
  T.eq(dialog.click("Sign out this device"), false)
  fake.run()
  local key = dialog.settings.credentialKey
  T.eq(fake.state().passwords[key], PREFIX .. "pasted")
  T.eq(dialog.settings.pastedToken, "")
  T.eq(dialog.settings.connectionStatus, "Connected to studio Studio Ala.")
  T.eq(dialog.settings.studioName, "Studio Ala")
  T.eq(fake.http.header(fake.http.requests()[1], "Authorization"), "Bearer " .. PREFIX .. "pasted")
  T.eq({ dialog.settings.isBusy, dialog.enabled("Save and test") }, { false, true })
end)

T.test("Save and test refuses another kind of token before any request", function()
  local dialog = openDialog()
  dialog.paste("rcpt_recipient-link-token")
  dialog.click("Save and test")
  fake.run()
  T.eq(dialog.settings.connectionStatus, "this is not a plug-in token — it should start with " .. PREFIX)
  T.eq(#fake.http.requests(), 0)
  T.eq(fake.state().passwords[dialog.settings.credentialKey], nil)
end)

T.test("Save and test without a pasted token tests the stored one", function()
  local dialog = openDialog()
  dialog.click("Save and test")
  fake.run()
  T.eq(dialog.settings.connectionStatus, "no stored token")
  import("LrPasswords").store(dialog.settings.credentialKey, PREFIX .. "kept")
  fake.http.answer({ status = 401, body = "" })
  dialog.click("Save and test")
  fake.run()
  T.eq(dialog.settings.connectionStatus,
    "The token does not work. Issue a new one in Studio, in the \"Lightroom plug-in\" section.")
end)

T.test("one piece of work at a time, and a failure in it becomes the status", function()
  local dialog = openDialog()
  dialog.paste(PREFIX .. "x")
  fake.http.handle(function() error("service fake exploded", 0) end)
  dialog.click("Save and test")
  dialog.settings.pastedToken = PREFIX .. "y"
  dialog.button("Save and test").action() -- even a click that reaches the action while busy
  T.eq(fake.state().tasksStarted, 1)
  fake.run()
  T.eq(dialog.settings.connectionStatus, "Something went wrong: service fake exploded")
  T.eq({ dialog.settings.isBusy, dialog.settings.isConnecting }, { false, false })
end)

T.test("connecting through the desktop program", function()
  local dialog = openDialog()
  fake.http.answerAll({ { status = 401, body = "" }, tokenAnswer(PREFIX .. "fromapp", "Studio Ala") })
  dialog.click("Connect through the Quillaron app")
  fake.run({ stopWhen = function() return #fake.http.requests() == 1 end })

  local command = fake.state().commands[1]
  local challenge = command:match('^/usr/bin/open "quillaron%-studio://lightroom/connect%?challenge=(%x+)&plugin=0%.12%.1"$')
  T.ok(challenge and #challenge == 64, command)
  local code = challenge:sub(1, 3):upper() .. "-" .. challenge:sub(4, 6):upper()
  T.eq(dialog.settings.connectionStatus, "Confirm in the Quillaron Studio app. It should show the code " .. code .. ".")
  T.eq({ dialog.enabled("Cancel"), dialog.enabled("Connect through the Quillaron app") }, { true, false })

  fake.run()
  T.eq(fake.state().passwords[dialog.settings.credentialKey], PREFIX .. "fromapp")
  T.eq(dialog.settings.studioName, "Studio Ala")
  T.eq(dialog.settings.connectionStatus, "Connected to studio Studio Ala. Click \"Save\" to keep the connection.")
  T.eq({ dialog.settings.isConnecting, dialog.settings.isBusy }, { false, false })
  local redeem = fake.http.requests()[2]
  T.eq(redeem.url, ORIGIN .. "/v1/lightroom/authorizations/redeem")
  local verifier = redeem.body:match('^{"verifier":"(%x+)"}$')
  T.eq(require("fake.sha256").hex(verifier), challenge, "the link carries the digest of the secret")
end)

T.test("connecting on Windows goes through the browser opener", function()
  fake.setPlatform("win")
  local dialog = openDialog()
  fake.http.answer(tokenAnswer(PREFIX .. "w", "S"))
  dialog.click("Connect through the Quillaron app")
  fake.run()
  T.match(fake.http.browserOpened()[1], "^quillaron%-studio://lightroom/connect%?challenge=%x+&plugin=0%.12%.1$")
  T.eq(#fake.state().commands, 0)
  T.eq(fake.state().passwords[dialog.settings.credentialKey], PREFIX .. "w")
end)

T.test("without the desktop program the dialog says so and asks nothing", function()
  local dialog = openDialog()
  fake.state().executeResult = function() return 1 end
  dialog.click("Connect through the Quillaron app")
  fake.run()
  T.eq(dialog.settings.connectionStatus,
    "The Quillaron Studio app was not found on this computer. Install it — or paste a token below.")
  T.eq(#fake.http.requests(), 0)
end)

T.test("Cancel or closing the dialog while waiting stores nothing", function()
  local cancel = function(dialog) dialog.click("Cancel") end
  local close = function(dialog) dialog.provider.endDialog(dialog.settings, "cancel") end
  -- The second question's answer; one that takes time is still on its way
  -- when the dialog is cancelled, and approves all the same.
  local notYet = { status = 401, body = "" }
  local lateApproval = tokenAnswer(PREFIX .. "late", "Studio Ala")
  lateApproval.delay = 1
  local closes = {
    { "Cancel", cancel, notYet },
    { "closing the dialog", close, notYet },
    { "Cancel while an approval is on its way", cancel, lateApproval },
    { "closing the dialog while an approval is on its way", close, lateApproval },
  }
  for _, c in ipairs(closes) do
    fake.reset()
    T.unloadPlugin()
    local dialog = openDialog()
    fake.http.handle(function()
      return #fake.http.requests() == 2 and c[3] or { status = 401, body = "" }
    end)
    dialog.click("Connect through the Quillaron app")
    fake.run({ stopWhen = function() return #fake.http.requests() == 2 end })
    c[2](dialog)
    fake.run()
    T.eq(dialog.settings.connectionStatus, "Connecting was cancelled.", c[1])
    T.eq(#fake.http.requests(), 2, c[1] .. ": no question after the cancel")
    T.eq(fake.state().passwords[dialog.settings.credentialKey], nil, c[1])
    T.eq({ dialog.settings.isBusy, dialog.settings.isConnecting }, { false, false }, c[1])
    T.settled(c[1])
  end
end)

T.test("signing out from the dialog", function()
  local cases = {
    { "no token", nil, nil, "no stored token", nil },
    { "revoked", PREFIX .. "t", { status = 200, body = "" }, "Device signed out. The token no longer works.", "" },
    { "refused", PREFIX .. "t", { status = 500, body = '{"error":{"code":"INTERNAL","message":"Try later"}}' },
      "Could not sign out: Try later", PREFIX .. "t" },
  }
  for _, c in ipairs(cases) do
    fake.reset()
    T.unloadPlugin()
    if c[2] then
      import("LrPasswords").store("key-1", c[2])
    end
    local dialog = openDialog({ credentialKey = "key-1" })
    if c[3] then
      fake.http.answer(c[3])
    end
    dialog.click("Sign out this device")
    fake.run()
    T.eq(dialog.settings.connectionStatus, c[4], c[1])
    T.eq(fake.state().passwords["key-1"], c[5], c[1])
    T.settled(c[1])
  end
end)

T.test("deleting the publish service signs its token out and nothing else", function()
  local provider = Provider()
  provider.willDeletePublishService(fake.observable.new({ credentialKey = "none" }), {})
  fake.run()
  T.eq(#fake.http.requests(), 0, "nothing to sign out")

  import("LrPasswords").store("key-1", PREFIX .. "t")
  provider.willDeletePublishService(fake.observable.new({ credentialKey = "key-1", apiOrigin = ORIGIN }), {})
  fake.http.answer({ status = 204 })
  fake.run()
  local requests = fake.http.requests()
  T.eq(#requests, 1)
  T.eq(requests[1].url, ORIGIN .. "/v1/lightroom/session/revoke")
  T.eq(fake.state().passwords["key-1"], "")
end)
