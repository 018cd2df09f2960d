--[[
The plug-in's own photo metadata fields. Fields are only ever added; a new one
starts empty, so moving from an earlier schema version changes nothing.
]]

local function field(id, title, searchable, browsable)
  return {
    id = id,
    title = title,
    dataType = "string",
    readOnly = true,
    searchable = searchable,
    browsable = browsable,
    version = 1,
  }
end

return {
  metadataFieldsForPhotos = {
    field("photoUid", "Quillaron", false, false),
    field("approval", "Approval", true, true),
    field("highlight", "Quillaron pick", true, true),
    field("approvalNote", "Approval note", true, false),
  },
  schemaVersion = 3,
  updateFromEarlierSchemaVersion = function(catalog, previousSchemaVersion, progressScope)
    -- Nothing to migrate: earlier versions had a subset of these fields.
  end,
}
