# Installs the build and test tools that are missing, when running as root on a
# Debian-like system; otherwise only checks that the essential ones are there.
# Sourced by scripts/test and scripts/demo.

qvtx_packages=(cmake ninja-build g++ clang libgtest-dev libbenchmark-dev libclang-rt-14-dev
               xz-utils zstd hyperfine pkg-config man-db)

ensure_tools() {
    local missing=()
    local package
    for package in "${qvtx_packages[@]}"; do
        dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
    done
    if [ "${#missing[@]}" -eq 0 ]; then
        return 0
    fi
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "Installing: ${missing[*]}"
        apt-get update || true
        DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}" ||
            echo "Some packages could not be installed; going on with what is there." >&2
    fi
    local tool
    for tool in cmake ninja c++; do
        if ! command -v "$tool" >/dev/null 2>&1; then
            echo "Missing $tool; install: ${missing[*]}" >&2
            exit 1
        fi
    done
}
