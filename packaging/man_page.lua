-- Makes one tool's man page from the host guide (docs/host-integration.md), for pandoc:
--   pandoc --from=gfm --to=man --standalone --lua-filter=man_page.lua -M tool=NAME ...
-- The guide's second-level section titled with the tool's name becomes the page: its first
-- paragraph is the NAME line, and each third-level heading in it names a man section
-- (Synopsis, Streams as DESCRIPTION, Messages as DIAGNOSTICS, Exit status, Environment,
-- Files, Signals, Examples). The section "Rules for every tool" is added as NOTES; the
-- rest of the guide is left out. Metadata "doc" (repeatable) and "docdir" fill SEE ALSO.

local stringify = pandoc.utils.stringify

local man_sections = {
  ["synopsis"] = "SYNOPSIS",
  ["streams"] = "DESCRIPTION",
  ["exit status"] = "EXIT STATUS",
  ["environment"] = "ENVIRONMENT",
  ["files"] = "FILES",
  ["signals"] = "SIGNALS",
  ["messages"] = "DIAGNOSTICS",
  ["examples"] = "EXAMPLES",
}

-- The guide's second-level section that holds the rules for every tool; it becomes each
-- page's NOTES.
local rules_section = "Rules for every tool"

-- A metadata value given once is a string, given several times a list.
local function as_list(value)
  if value == nil then
    return {}
  end
  if pandoc.utils.type(value) == "List" then
    return value
  end
  return { value }
end

-- Man pages list things as tagged paragraphs: a table becomes one paragraph per row, tagged
-- with its first cell, and a bullet list whose items begin with `NAME`: (the environment
-- variables) one paragraph per item, tagged with the name.
local function cell_blocks(cell)
  return cell.contents or cell
end

local function table_as_list(tbl)
  local items = {}
  for _, body in ipairs(tbl.bodies) do
    for _, row in ipairs(body.body) do
      local cells = row.cells
      local term = pandoc.utils.stringify(cell_blocks(cells[1]))
      local text = {}
      for c = 2, #cells do
        for _, b in ipairs(cell_blocks(cells[c])) do
          table.insert(text, b)
        end
      end
      table.insert(items, { { pandoc.Str(term) }, { text } })
    end
  end
  return pandoc.DefinitionList(items)
end

local function named_items_as_list(list)
  local items = {}
  for _, item in ipairs(list.content) do
    local first = item[1]
    if first == nil or (first.t ~= "Plain" and first.t ~= "Para") then
      return nil
    end
    local inlines = first.content
    -- `NAME`, `NAME`: text
    local term, rest = {}, nil
    for k, inline in ipairs(inlines) do
      if inline.t == "Str" and inline.text:sub(-1) == ":" and k > 1 then
        if inline.text ~= ":" then
          table.insert(term, pandoc.Str(inline.text:sub(1, -2)))
        end
        rest = k + 1
        break
      end
      table.insert(term, inline)
    end
    if rest == nil or term[1] == nil or term[1].t ~= "Code" then
      return nil
    end
    local text = {}
    for k = rest, #inlines do
      table.insert(text, inlines[k])
    end
    while text[1] ~= nil and text[1].t == "Space" do
      table.remove(text, 1)
    end
    local blocks = { pandoc.Para(text) }
    for b = 2, #item do
      table.insert(blocks, item[b])
    end
    table.insert(items, { term, blocks })
  end
  return pandoc.DefinitionList(items)
end

-- Texts without spaces (Chinese messages) cannot be broken by groff: a code span holding
-- characters beyond ASCII gets a zero-width break point after each character.
local function breakable_code(code)
  if not code.text:find("[\128-\255]") then
    return nil
  end
  local pieces = {}
  for _, c in utf8.codes(code.text) do
    table.insert(pieces, pandoc.Code(utf8.char(c)))
    if c > 127 then
      table.insert(pieces, pandoc.RawInline("man", "\\:"))
    end
  end
  return pieces
end

local function as_man_block(block)
  block = pandoc.walk_block(block, { Code = breakable_code })
  if block.t == "Table" then
    return table_as_list(block)
  end
  if block.t == "BulletList" then
    return named_items_as_list(block) or block
  end
  return block
end

-- The index of the block after the second-level heading titled `tool`.
local function section_start(blocks, tool)
  for i, block in ipairs(blocks) do
    if block.t == "Header" and block.level == 2 and stringify(block.content) == tool then
      return i + 1
    end
  end
  error("docs/host-integration.md has no section '## " .. tool .. "'")
end

local function see_also(meta, tool)
  local docdir = stringify(meta.docdir or "share/doc/tessaloop-tools")
  local names = { "host-integration.md" }
  for _, doc in ipairs(as_list(meta.doc)) do
    table.insert(names, stringify(doc))
  end
  local inlines = { pandoc.Str("In the tools' documentation folder, /usr/" .. docdir ..
      " for the Debian package (<prefix>/" .. docdir .. " for another install): ") }
  for i, name in ipairs(names) do
    if i > 1 then
      table.insert(inlines, pandoc.Str(", "))
    end
    table.insert(inlines, pandoc.Code(name))
  end
  table.insert(inlines, pandoc.Str("."))
  return pandoc.Para(inlines)
end

function Pandoc(doc)
  local tool = stringify(doc.meta.tool)
  local blocks = doc.blocks
  local page = {}
  local name_line = nil
  local i = section_start(blocks, tool)
  while i <= #blocks do
    local block = blocks[i]
    if block.t == "Header" and block.level <= 2 then
      break
    end
    if block.t == "Header" and block.level == 3 then
      local title = stringify(block.content)
      local section = man_sections[title:lower()]
      if section == nil then
        error("section '" .. title .. "' of " .. tool .. " is not a man page section")
      end
      table.insert(page, pandoc.Header(1, section))
    elseif block.t == "Header" then
      table.insert(page, pandoc.Header(block.level - 2, block.content))
    elseif name_line == nil and #page == 0 and block.t == "Para" then
      name_line = block.content
    else
      table.insert(page, as_man_block(block))
    end
    i = i + 1
  end
  if name_line == nil then
    error("the section of " .. tool .. " starts with no summary paragraph")
  end

  local name = { pandoc.Str(tool), pandoc.Space(), pandoc.Str("-"), pandoc.Space() }
  for _, inline in ipairs(name_line) do
    table.insert(name, inline)
  end
  table.insert(page, 1, pandoc.Para(name))
  table.insert(page, 1, pandoc.Header(1, "NAME"))
  local rules = section_start(blocks, rules_section)
  table.insert(page, pandoc.Header(1, "NOTES"))
  while rules <= #blocks and not (blocks[rules].t == "Header" and blocks[rules].level <= 2) do
    table.insert(page, as_man_block(blocks[rules]))
    rules = rules + 1
  end
  table.insert(page, pandoc.Header(1, "SEE ALSO"))
  table.insert(page, see_also(doc.meta, tool))

  local meta = doc.meta
  meta.title = pandoc.MetaString(tool)
  return pandoc.Pandoc(page, meta)
end
