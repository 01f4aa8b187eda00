#!/usr/bin/env bash
# Draws the library's layers and the dependencies between them, as CMake records them, into
# docs/architecture.svg.
#
#   tools/layer-graph.sh [BUILD_DIR] [OUTPUT.svg or OUTPUT.png]
#
# With BUILD_DIR, that build directory is configured again (configure only, nothing is built)
# to have CMake write its dependency graph; without it, a scratch configure in a temporary
# directory is used and removed afterwards. Only the layers' object libraries (kelvane_<layer>,
# the layers listed in the cache's KELVANE_LAYERS) and the edges between them are kept:
# third-party libraries and the other targets are dropped.
#
# Needs Graphviz (`dot`) only for regenerating the picture; building the SDK does not.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${1:-}
OUT=${2:-$ROOT/docs/architecture.svg}

command -v dot >/dev/null || { echo "layer-graph.sh: Graphviz's dot is needed (apt-get install graphviz)" >&2; exit 1; }

SCRATCH=$(mktemp -d)
trap 'rm -rf "$SCRATCH"' EXIT
if [ -z "$BUILD" ]; then
  BUILD="$SCRATCH/build"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DKELVANE_PRECOMPILED_HEADERS=OFF \
    -DKELVANE_BUILD_TESTS=OFF -DKELVANE_BUILD_EXAMPLES=OFF --graphviz="$SCRATCH/all.dot" >/dev/null
else
  cmake -S "$ROOT" -B "$BUILD" --graphviz="$SCRATCH/all.dot" >/dev/null
fi

LAYERS=$(sed -n 's/^KELVANE_LAYERS:INTERNAL=//p' "$BUILD/CMakeCache.txt")
[ -n "$LAYERS" ] || { echo "layer-graph.sh: no KELVANE_LAYERS in $BUILD/CMakeCache.txt" >&2; exit 1; }

# CMake writes every edge with a trailing comment "// <from> -> <to>"; keep the edges whose
# two ends are layers, and every layer as a node even if nothing points at it.
awk -v layers="$LAYERS" '
  BEGIN {
    n = split(layers, names, ";")
    for (i = 1; i <= n; i++) layer["kelvane_" names[i]] = names[i]
    print "digraph layers {"
    print "  rankdir = TB;  // a layer above the layers it uses: sdk on top, platform at the bottom"
    print "  node [ shape = box, style = \"rounded,filled\", fillcolor = \"#eef3fb\", fontname = \"DejaVu Sans\" ];"
    print "  edge [ color = \"#556070\" ];"
    for (i = 1; i <= n; i++) printf "  \"%s\";\n", names[i]
  }
  /->/ && /\/\/ / {
    split($0, parts, "// ")
    split(parts[2], ends, " -> ")
    from = ends[1]; to = ends[2]
    if ((from in layer) && (to in layer) && !seen[from, to]++)
      printf "  \"%s\" -> \"%s\";\n", layer[from], layer[to]
  }
  END { print "}" }
' "$SCRATCH/all.dot" > "$SCRATCH/layers.dot"

mkdir -p "$(dirname "$OUT")"
dot -T"${OUT##*.}" "$SCRATCH/layers.dot" -o "$OUT"  # the format from the name: .svg, .png
echo "wrote $OUT"
