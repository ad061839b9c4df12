#!/bin/sh
# Installs the Debian packages Kyvane needs, only those missing.
#   sh tools/install_deps.sh build   what the program and its example need:
#                                    compiler, CMake, Ninja, pkg-config, FFTW
#   sh tools/install_deps.sh test    those and what the tests need: GoogleTest,
#                                    python3-mrcfile, clang for the fuzzing run
# As root it installs what is missing without a question. As any other user
# it names what is missing and the command that installs it, and exits 1:
# apt-get would only fail on its lock file.
set -e
BUILD_PKGS="g++ cmake ninja-build pkg-config libfftw3-dev"
TEST_PKGS="$BUILD_PKGS libgtest-dev python3 python3-numpy python3-mrcfile clang libclang-rt-14-dev"
# The build's packages need none of their recommendations (about 80 packages
# instead of 120 on a minimal system).
case "${1:-test}" in
    build) PKGS=$BUILD_PKGS APT_OPTS="--no-install-recommends" ;;
    test) PKGS=$TEST_PKGS APT_OPTS="" ;;
    *)
        echo "Usage: sh tools/install_deps.sh [build|test]" >&2
        exit 2
        ;;
esac

if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "Not a Debian system: the packages are not checked. Kyvane needs (Debian names): $PKGS" >&2
    exit 0
fi

missing=""
for p in $PKGS; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages:$missing" >&2
    echo "Install them as root, then run this again:" >&2
    echo "    apt-get update && apt-get install -y${APT_OPTS:+ $APT_OPTS}$missing" >&2
    exit 1
fi
echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq $APT_OPTS $missing
