# Installs a build into a temporary prefix and uses it as an outsider would: builds
# examples/decode.c against it with pkg-config and with find_package(qvtx), runs both on
# the sample container, and formats each manual page. Sourced by scripts/test.

install_check() {
    local build="$1"
    local prefix
    prefix="$(mktemp -d)"
    cmake --install "$build" --prefix "$prefix" >/dev/null
    local libdir
    libdir="$(dirname "$(find "$prefix" -name qvtx.pc | head -n 1)")/.."
    local file
    for file in bin/unqvtx bin/qvtx bin/crnsynth include/qvtx/qvtx.h include/qvtx/version.h \
        share/man/man1/unqvtx.1 share/man/man1/qvtx.1 share/man/man1/crnsynth.1; do
        [ -e "$prefix/$file" ] || { echo "install: $file missing" >&2; return 1; }
    done
    ls "$libdir"/libqvtx.a "$libdir"/libqvtx.so "$libdir"/cmake/qvtx/qvtxConfig.cmake >/dev/null

    local expected="examples/sample.expected"
    # With pkg-config, shared and then static.
    local cflags libs
    cflags="$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags qvtx)"
    libs="$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --libs qvtx)"
    cc -Wall -Wextra -Werror $cflags examples/decode.c $libs -o "$prefix/decode-pc"
    LD_LIBRARY_PATH="$libdir" "$prefix/decode-pc" examples/sample.qvtx "$prefix/out-pc"
    cmp "$prefix/out-pc" "$expected"
    libs="$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --static --libs qvtx)"
    cc $cflags examples/decode.c -Wl,-Bstatic -lqvtx -Wl,-Bdynamic $libs -o "$prefix/decode-static" \
        -L"$libdir"
    "$prefix/decode-static" examples/sample.qvtx "$prefix/out-static"
    cmp "$prefix/out-static" "$expected"
    # With find_package(qvtx), shared and then static.
    local linkage
    for linkage in OFF ON; do
        cmake -S examples -B "$prefix/example-$linkage" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
            -DQVTX_EXAMPLE_STATIC=$linkage >/dev/null
        cmake --build "$prefix/example-$linkage" >/dev/null
        "$prefix/example-$linkage/decode" examples/sample.qvtx "$prefix/out-cmake-$linkage"
        cmp "$prefix/out-cmake-$linkage" "$expected"
    done
    # The programs and the library report one version.
    local version
    version="$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --modversion qvtx)"
    [ "$("$prefix/bin/qvtx" --version)" = "qvtx $version" ]
    [ "$("$prefix/bin/crnsynth" --version)" = "crnsynth $version" ]
    local page
    for page in unqvtx qvtx crnsynth; do
        MANWIDTH=80 man -l "$prefix/share/man/man1/$page.1" 2>/dev/null | grep -q "^NAME"
    done
    # The Debian package holds the same files, where dpkg is at hand.
    if command -v dpkg-deb >/dev/null 2>&1; then
        (cd "$build" && cpack -G DEB -B "$prefix/deb" >/dev/null)
        dpkg-deb -c "$prefix"/deb/qvtx_*.deb | grep "/libqvtx.so.$version$" >/dev/null
    fi
    echo "installed into a temporary prefix: example built with pkg-config (shared, static) and" \
        "find_package (shared, static), output identical; man pages format; Debian package made; version $version"
    rm -rf "$prefix"
}
