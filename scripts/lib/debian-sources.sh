# Sourced by the scripts: reads the machine's own configured Debian package
# sources, never writing them. Both the deb822 (*.sources) and the one-line
# (*.list) formats are read; disabled entries are skipped.
#
# Only Debian's own entries count: a Debian suite with Debian's components,
# signed by a Debian archive key, that is an entry whose signed-by names
# only Debian archive keyrings, or one without signed-by on a machine whose
# trusted keys are Debian's. A third-party repository that calls its suite
# "bookworm" is not used, whatever its place in the files.
#
# TESS_APT_ETC (default /etc/apt) and TESS_KEYRINGS (default
# /usr/share/keyrings) name where the configuration and keyrings are read.

# Suites and components of the Debian archive.
DEBIAN_SUITE_RE='^(buzz|rex|bo|hamm|slink|potato|woody|sarge|etch|lenny|squeeze|wheezy|jessie|stretch|buster|bullseye|bookworm|trixie|forky|duke|sid|stable|oldstable|oldoldstable|testing|unstable|experimental)(-updates|-security|-backports|-backports-sloppy|-proposed-updates)?$'
DEBIAN_COMPONENT_RE='^(main|contrib|non-free|non-free-firmware)$'

# Whether a keyring file is one of Debian's archive keyrings (the removed
# keys excepted).
debian_keyring() {
  local keyrings=${TESS_KEYRINGS:-/usr/share/keyrings} etc=${TESS_APT_ETC:-/etc/apt}
  case $1 in
    "$keyrings"/debian-archive-removed-keys.gpg) return 1 ;;
    "$keyrings"/debian-archive-*.gpg | "$etc"/trusted.gpg.d/debian-archive-*.gpg | \
      "$etc"/trusted.gpg.d/debian-archive-*.asc) [ -f "$1" ] ;;
    *) return 1 ;;
  esac
}

# Whether apt's own trusted keys (used by entries without signed-by) are
# Debian's: the Debian archive keys are there, and nothing else is.
debian_keys_trusted() {
  local etc=${TESS_APT_ETC:-/etc/apt} key found=1
  [ ! -s "$etc/trusted.gpg" ] || return 1
  for key in "$etc"/trusted.gpg.d/*; do
    [ -e "$key" ] || continue
    debian_keyring "$key" || return 1
    found=0
  done
  return "$found"
}

# Every enabled "deb" entry, one line per URI and suite, in the one-line
# format with the entry's options kept:
#   TYPE [OPTION=VALUE ...] URI SUITE COMPONENT...
# (options written as the one-line format spells them, lists joined by
# commas). Nothing is judged here.
apt_entries() {
  local etc=${TESS_APT_ETC:-/etc/apt} files=() f
  for f in "$etc"/sources.list.d/*.sources; do [ -f "$f" ] && files+=("$f"); done
  if [ ${#files[@]} -gt 0 ]; then
    awk '
      function option(key, value,   name) {
        # deb822 field names as the one-line format spells its options.
        name = key
        if (key == "architectures") name = "arch"
        else if (key == "languages") name = "lang"
        else if (key == "targets") name = "target"
        gsub(/[ \t]+/, ",", value)
        return name "=" value
      }
      function flush(   n, m, i, j, k, t, o, line) {
        if (uris != "" && enabled != "no" && !inline) {
          n = split(uris, u, " "); m = split(suites, s, " "); k = split(types, t, " ")
          o = opts == "" ? "" : "[" substr(opts, 2) "] "
          for (x = 1; x <= k; x++) if (t[x] == "deb")
            for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) {
              line = "deb " o u[i] " " s[j]
              if (comps != "") line = line " " comps
              print line
            }
        }
        types = uris = suites = comps = enabled = opts = ""; inline = 0; key = ""
      }
      FNR == 1 { flush() }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      # A continuation line: only an inline key has them here; such an
      # entry is not one of the keyrings that can be judged.
      /^[ \t]/ { if (key == "signed-by") inline = 1; next }
      { key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^[ \t]+/, ""); sub(/[ \t]+$/, "")
        if (key == "types") types = $0; else if (key == "uris") uris = $0
        else if (key == "suites") suites = $0; else if (key == "components") comps = $0
        else if (key == "enabled") enabled = tolower($0)
        else if (key == "signed-by" && $0 == "") inline = 1
        else opts = opts " " option(key, $0) }
      END { flush() }' "${files[@]}"
  fi
  files=()
  for f in "$etc"/sources.list "$etc"/sources.list.d/*.list; do [ -f "$f" ] && files+=("$f"); done
  if [ ${#files[@]} -gt 0 ]; then
    # deb [options] URI SUITE COMPONENT...; the options may hold spaces.
    awk '{ sub(/#.*/, "") }
         $1 == "deb" { line = $0; sub(/^[ \t]*deb[ \t]+/, "", line); opts = ""
           if (line ~ /^\[/) { i = index(line, "]"); if (!i) next
             opts = substr(line, 2, i - 2); line = substr(line, i + 1)
             gsub(/^[ \t]+|[ \t]+$/, "", opts); gsub(/[ \t]+/, " ", opts)
             gsub(/ *= */, "=", opts) }
           gsub(/^[ \t]+|[ \t]+$/, "", line); gsub(/[ \t]+/, " ", line)
           print "deb " (opts == "" ? "" : "[" opts "] ") line }' "${files[@]}"
  fi
}

# The machine's Debian entries: those of apt_entries whose suite and
# components are Debian's and whose key is a Debian archive key; same format.
debian_sources() {
  local line type opts uri suite comps option options value key keyed trusted=''
  while read -r line; do
    read -r type line <<<"$line"
    opts=''
    if [[ $line == '['* ]]; then
      opts=${line%%]*}
      opts=${opts#[}
      line=${line#*]}
    fi
    read -r uri suite comps <<<"$line"
    [[ $suite =~ $DEBIAN_SUITE_RE ]] || continue
    [ -n "$comps" ] || continue
    local comp debian_comps=1
    for comp in $comps; do [[ $comp =~ $DEBIAN_COMPONENT_RE ]] || debian_comps=0; done
    [ "$debian_comps" = 1 ] || continue
    keyed=''
    read -r -a options <<<"$opts"
    for option in ${options[@]+"${options[@]}"}; do
      value=${option#*=}
      case ${option%%=*} in
        signed-by)
          keyed=1
          for key in ${value//,/ }; do debian_keyring "$key" || continue 3; done
          ;;
        # An entry that apt would take without a valid signature is no one's.
        trusted | allow-insecure | allow-weak | allow-downgrade-to-insecure)
          [ "$value" = no ] || continue 2
          ;;
      esac
    done
    if [ -z "$keyed" ]; then
      if [ -z "$trusted" ]; then
        if debian_keys_trusted; then trusted=yes; else trusted=no; fi
      fi
      [ "$trusted" = yes ] || continue
    fi
    echo "$type ${opts:+[$opts] }$uri $suite $comps"
  done < <(apt_entries)
}

# The machine's release name, such as bookworm.
debian_codename() { (. /etc/os-release && echo "$VERSION_CODENAME"); }

# The URI of the machine's Debian archive entry that carries its own release
# (not its security or update suites).
debian_mirror() {
  local codename
  codename=$(debian_codename)
  debian_sources | sed 's/^deb \(\[[^]]*\] \)\{0,1\}//' | awk -v c="$codename" '$2 == c { print $1; exit }'
}
