# Sourced by the scripts: reads the machine's own configured Debian package
# sources, never writing them. Both the deb822 (*.sources) and the one-line
# (*.list) formats are read; disabled entries are skipped.

# One line per enabled "deb" entry and suite: URI SUITE COMPONENT...
debian_sources() {
  local files=() f
  for f in /etc/apt/sources.list.d/*.sources; do [ -f "$f" ] && files+=("$f"); done
  if [ ${#files[@]} -gt 0 ]; then
    awk '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && enabled != "no" && uris != "") {
          n = split(uris, u, " "); m = split(suites, s, " ")
          for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) print u[i], s[j], comps
        }
        types = uris = suites = comps = enabled = ""
      }
      FNR == 1 { flush() }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      { key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ +/, "")
        if (key == "types") types = $0; else if (key == "uris") uris = $0
        else if (key == "suites") suites = $0; else if (key == "components") comps = $0
        else if (key == "enabled") enabled = tolower($0) }
      END { flush() }' "${files[@]}"
  fi
  files=()
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do [ -f "$f" ] && files+=("$f"); done
  if [ ${#files[@]} -gt 0 ]; then
    # deb [options] URI SUITE COMPONENT...
    awk '$1 == "deb" { i = 2; if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
                       line = $i; for (k = i + 1; k <= NF; k++) line = line " " $k; print line }' "${files[@]}"
  fi
}

# The machine's release name, such as bookworm.
debian_codename() { (. /etc/os-release && echo "$VERSION_CODENAME"); }

# The URI of the configured Debian archive that carries the machine's own
# release (not its security or update suites).
debian_mirror() {
  local codename
  codename=$(debian_codename)
  debian_sources | awk -v c="$codename" '$2 == c { print $1; exit }'
}
