--[[
LrView and LrBinding as plain tables. A view element is a table with its viewType,
its properties and its children (the array part); bindings are records the tests
resolve against the bound property table, as Lightroom would.
]]

local observable = require "fake.observable"

local M = {}

local VIEW_TYPES = {
  "row", "column", "view", "group_box", "static_text", "edit_field", "push_button", "checkbox",
  "radio_button", "popup_menu", "combo_box", "separator", "spacer", "picture", "scrolled_view",
  "slider", "tab_view", "tab_view_item", "password_field",
}

local LrView = {}

function LrView.osFactory()
  local factory = {}
  for _, viewType in ipairs(VIEW_TYPES) do
    factory[viewType] = function(self, args)
      assert(self == factory, "LrView: call factory methods with a colon (f:" .. viewType .. " { ... })")
      local element = { viewType = viewType }
      for k, v in pairs(args or {}) do
        element[k] = v
      end
      return element
    end
  end
  return factory
end

function LrView.bind(spec)
  if type(spec) == "string" then
    return { isBinding = true, key = spec }
  end
  assert(type(spec) == "table" and type(spec.key) == "string", "LrView.bind: a key is needed")
  local binding = { isBinding = true }
  for k, v in pairs(spec) do
    binding[k] = v
  end
  return binding
end

function LrView.share(name)
  return { isShare = true, name = name }
end

M.LrView = LrView

local LrBinding = {}

function LrBinding.makePropertyTable(context)
  return observable.new()
end

M.LrBinding = LrBinding

-- Depth-first search of a view tree (a list of sections or elements).
function M.find(root, predicate)
  if type(root) ~= "table" then
    return nil
  end
  if predicate(root) then
    return root
  end
  for _, child in ipairs(root) do
    local found = M.find(child, predicate)
    if found then
      return found
    end
  end
  return nil
end

function M.findByTitle(root, viewType, title)
  return M.find(root, function(e)
    return e.viewType == viewType and e.title == title
  end)
end

-- The value a property shows: a binding is read from the bound object (the element's
-- bind_to_object, else the dialog's property table) and passed through its transform.
function M.get(element, property, boundObject)
  local v = element[property]
  if type(v) == "table" and v.isBinding then
    local object = v.bind_to_object or boundObject
    local value = object[v.key]
    if v.transform then
      value = v.transform(value, true)
    end
    return value
  end
  return v
end

-- The user changes a bound control: the value goes back into the bound object.
function M.set(element, property, value, boundObject)
  local v = element[property]
  assert(type(v) == "table" and v.isBinding, "fake.view.set: property " .. property .. " is not bound")
  local object = v.bind_to_object or boundObject
  object[v.key] = value
end

-- A click on an enabled button; a disabled one does nothing, as in Lightroom.
function M.click(element, boundObject)
  assert(element and element.action, "fake.view.click: no button with an action")
  if M.get(element, "enabled", boundObject) == false then
    return false
  end
  element.action(element)
  return true
end

return M
