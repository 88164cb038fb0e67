# Debian packages each step needs, and a function that installs the missing ones.
# Sourced by scripts/run and scripts/test.

PELLWIN_BUILD_PACKAGES="g++ cmake ninja-build pkg-config qt6-base-dev qt6-base-dev-tools libgl-dev libssl-dev libhunspell-dev"
# The archiver and compressors that NeXTmail attachments need; the US English spelling dictionary.
PELLWIN_RUN_PACKAGES="tar ncompress ca-certificates hunspell-en-us"
# Test framework and the real programs the suites talk to.
PELLWIN_TEST_PACKAGES="libgtest-dev libgmock-dev googletest python3 dovecot-core dovecot-pop3d dovecot-imapd python3-aiosmtpd procmail liblockfile-bin dbus-daemon dbus-session-bus-common desktop-file-utils appstream xdg-utils"
# Renders the icon's PNG sizes from its SVG (resources/desktop/render-icons.sh), by hand.
PELLWIN_ICON_PACKAGES="librsvg2-bin"

pellwin_install_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  echo "Installing Debian packages: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

pellwin_build() {
  local dir="$1"; shift
  cmake -S "$PELLWIN_TOP" -B "$dir" -G Ninja "$@"
  cmake --build "$dir" --parallel "$(nproc)"
}
