# What HSP's help reader (common/mod_hs.as) must give for each entry of a
# .hs help source, as tests/hsp/help.hsp writes it: one file per entry in the
# folder dir (awk -v dir=DIR -f hs_fields.awk FILE.hs), each field after a
# line "@NAME", every line trimmed and the empty ones left out. The text is
# the source's, with nothing dropped: a line the reader would lose (one that
# begins with ";", or text after "^" on its line) is expected all the same.
# The "@opt" field is the header's %ver, %date, %author, %url and %note and
# the last %type before the entry, as ihelp_info puts them together.
function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t]+$/, "", s); return s }
function emit(text,   n, i, line) {
  n = split(text, line, "\n")
  for (i = 1; i <= n; i++)
    if (trim(line[i]) != "") print trim(line[i]) > out
}
function entry(   f, i) {
  if (name == "") return
  out = dir "/" name
  print "@index" > out; emit(name)
  print "@title" > out; emit(title)
  split("group prm inst sample href", f, " ")
  for (i = 1; i <= 5; i++) {
    print "@" (f[i] == "href" ? "href" : f[i]) > out
    emit(text[f[i]])
  }
  print "@opt" > out
  emit("[Type] " type_before "\n[Group]" text["group"] "[Version] " head["ver"] "\n[Date] " head["date"] \
       "\n[Author] " head["author"] "\n[URL]" head["url"] "\n[misc]\n" head["note"])
  close(out)
  delete text
}
{ sub(/\r$/, "") }
take != "" { head[take] = $0; if (take == "type") type = $0; take = ""; next }
/^%/ {
  tag = substr($0, 2)
  if (tag == "index") { entry(); type_before = type; name = ""; field = "name"; next }
  if (tag ~ /^(ver|date|author|url|note|type)$/) take = tag
  field = tag
  next
}
field == "name" { name = $0; field = "title"; next }
field == "title" { title = $0; field = ""; next }
name != "" && field != "" {
  line = $0
  if (field == "inst") sub(/^\^[pP]?/, "", line)
  text[field] = text[field] line "\n"
}
END { entry() }
