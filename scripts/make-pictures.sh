#!/usr/bin/env bash
# Draws the program's pictures into ferrolockui/resources/ (they are committed; run this again only to
# change them): the header strip, the cog button (also at twice the size, for screens at double scale), the splash
# screen and the window icon in five sizes; and the Windows icons: the program's and that of its
# encrypted documents.
# Needs ImageMagick 6 (`convert`), mawk or gawk and the DejaVu fonts (Debian: imagemagick,
# fonts-dejavu-core). The random parts come from a fixed seed, so a run draws the same pictures again.
#   scripts/make-pictures.sh [output folder]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/ferrolockui/resources}"
convert="${CONVERT:-convert}"
font_mono="DejaVu-Sans-Mono"
font_bold="DejaVu-Sans-Bold"
red="rgb(200,16,46)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# PNG files without time stamps or other chunks that change from run to run.
save_options=(-strip -define png:exclude-chunks=date,time)

# Writes to stdout a drawing (MVG) of the circuit pattern for a width × height picture: rows of the digits
# 0 and 1, and circuit-board traces (runs with 45-degree bends, ending in pads) in lighter red, darker
# red and white-ish lines. Everything is drawn over the whole picture; the fade comes later.
circuit_pattern() {
    awk -v width="$1" -v height="$2" -v seed="$3" -v font="$font_mono" '
    function pick(n) { return int(rand() * n) }
    function trace(x, y,    dir, len, i, points, colour, stroke) {
        colour = trace_colours[pick(3)]
        stroke = (pick(3) == 0) ? 2 : 1.2
        points = x "," y
        dir = (pick(2) == 0) ? 1 : -1
        # A horizontal run, a diagonal bend, and another run: the look of routed copper.
        len = 20 + pick(90); x += len; points = points " " x "," y
        len = 6 + pick(22); x += len; y += dir * len; points = points " " x "," y
        len = 10 + pick(80); x += len; points = points " " x "," y
        if (pick(2) == 0) { len = 4 + pick(14); y += dir * len; points = points " " x "," y }
        printf "push graphic-context\nfill none\nstroke %s\nstroke-width %s\nstroke-linecap round\n", colour, stroke
        printf "polyline %s\npop graphic-context\n", points
        # The pad at the end: a ring, sometimes filled.
        printf "push graphic-context\nstroke %s\nstroke-width 1.2\nfill %s\ncircle %d,%d %d,%d\npop graphic-context\n", \
            colour, (pick(2) == 0 ? colour : "none"), x, y, x + 3, y
    }
    BEGIN {
        srand(seed)
        digit_colours[0] = "rgba(255,255,255,0.18)"
        digit_colours[1] = "rgba(255,150,160,0.32)"
        digit_colours[2] = "rgba(105,0,18,0.45)"
        trace_colours[0] = "rgba(255,236,236,0.70)"
        trace_colours[1] = "rgba(255,112,128,0.85)"
        trace_colours[2] = "rgba(118,0,22,0.85)"
        printf "viewbox 0 0 %d %d\nfont %s\nfont-size 10\nstroke none\n", width, height, font
        for (y = 10; y < height + 10; y += 12) {
            for (x = pick(6); x < width; x += 7) {
                if (pick(5) == 0) continue
                printf "fill %s\ntext %d,%d \"%d\"\n", digit_colours[pick(3)], x, y, pick(2)
            }
        }
        traces = int(width * height / 2200)
        for (i = 0; i < traces; i++) trace(pick(width) - 40, 4 + pick(height - 8))
    }'
}

# A width × height picture: plain red that fades, from `fade_from` to `fade_to` percent of the width,
# into the circuit pattern drawn with the given seed.
circuit_banner() {
    local width=$1 height=$2 seed=$3 fade_from=$4 fade_to=$5 result=$6
    circuit_pattern "$width" "$height" "$seed" >"$work/pattern.mvg"
    "$convert" -background none "mvg:$work/pattern.mvg" "$work/pattern.png"
    # The fade: a left-to-right ramp that is black (pattern hidden) until fade_from and white from fade_to.
    "$convert" -size "${height}x${width}" gradient:white-black -rotate 90 \
        -level "${fade_from}%,${fade_to}%" "$work/fade.png"
    "$convert" "$work/pattern.png" \
        \( +clone -alpha extract "$work/fade.png" -compose multiply -composite \) \
        -alpha off -compose copy_opacity -composite "$work/faded.png"
    # A slightly darker red under the pattern gives it some depth.
    "$convert" -size "${width}x${height}" "xc:rgb(164,8,34)" "$work/fade.png" \
        -alpha off -compose copy_opacity -composite "$work/shade.png"
    "$convert" -size "${width}x${height}" "xc:$red" "$work/shade.png" -compose over -composite \
        "$work/faded.png" -compose over -composite "$result"
}

# The header strip, 500 × 193: the left third stays plain red for the window's title text.
circuit_banner 500 193 1614 30 80 "$work/header.png"
"$convert" "$work/header.png" "${save_options[@]}" "PNG32:$out/headerimage.png"

# The splash screen, 460 × 200, without transparency: the maker's mark and the program name over the
# plain part, a thin white rule between them.
circuit_banner 460 200 2021 45 90 "$work/splash-base.png"
"$convert" "$work/splash-base.png" \
    -fill white -stroke none -font "$font_bold" -pointsize 46 -annotate +28+92 "tarvex" \
    -fill "rgba(255,255,255,0.85)" -draw "rectangle 30,112 250,113" \
    -fill white -font "$font_bold" -pointsize 15 -annotate +30+142 "tarvex Ferrolock Vix Reader" \
    -alpha off "${save_options[@]}" "PNG24:$out/splash.png"

# Writes to stdout the outline of a cog wheel as a polygon in a size × size square: `teeth` teeth with
# slanted flanks between the outer and the root radius.
cog_polygon() {
    awk -v size="$1" -v teeth="$2" 'BEGIN {
        pi = atan2(0, -1); c = size / 2
        outer = size * 0.47; root = size * 0.36
        step = 2 * pi / teeth
        printf "polygon"
        for (i = 0; i < teeth; i++) {
            a = i * step
            # Root, flank up, tooth top, flank down: the top is narrower than the gap.
            split(a - step * 0.30 " " a - step * 0.17 " " a + step * 0.17 " " a + step * 0.30, angle, " ")
            radius[1] = root; radius[2] = outer; radius[3] = outer; radius[4] = root
            for (k = 1; k <= 4; k++) printf " %.2f,%.2f", c + radius[k] * cos(angle[k]), c + radius[k] * sin(angle[k])
        }
        printf "\n"
    }'
}

# The cog, 24 × 24: a dark cog wheel with a round hole on a transparent background, drawn large and
# scaled down so that its edges are smooth.
cog_big=384
"$convert" -size "${cog_big}x${cog_big}" xc:none -fill "rgb(58,58,62)" -stroke none \
    -draw "$(cog_polygon $cog_big 8)" \
    -draw "circle $((cog_big / 2)),$((cog_big / 2)) $((cog_big / 2)),$((cog_big / 2 + cog_big * 37 / 100))" \
    \( -size "${cog_big}x${cog_big}" xc:none -fill black \
       -draw "circle $((cog_big / 2)),$((cog_big / 2)) $((cog_big / 2)),$((cog_big / 2 + cog_big * 14 / 100))" \) \
    -compose dst_out -composite \
    "MIFF:$work/cog-big.miff"
"$convert" "MIFF:$work/cog-big.miff" -filter Lanczos -resize 24x24 "${save_options[@]}" "PNG32:$out/cog.png"
# Twice the size, for screens at double scale (GDK_SCALE=2).
"$convert" "MIFF:$work/cog-big.miff" -filter Lanczos -resize 48x48 "${save_options[@]}" "PNG32:$out/cog-2x.png"

# The window icon: a red rounded square with a white padlock, drawn at 1024 pixels and scaled down.
# `half` is half the shackle's thickness at 1024 pixels; the small sizes get a bolder one so that it
# stays visible. The shackle is a ring's upper half on two legs, cut out of a filled shape. Scaling
# leaves faint ringing outside the rounded corners; alpha below 2% is cleared to keep them clean.
draw_icon() {
    local size=$1 half=$2 result=$3
    local outer=$((160 + half)) inner=$((160 - half))
    "$convert" -size 1024x1024 "gradient:rgb(226,44,72)-rgb(176,10,38)" \
        \( -size 1024x1024 xc:none -fill white -draw "roundrectangle 32,32 991,991 200,200" \) \
        -compose copy_opacity -composite \
        \( -size 1024x1024 xc:none -fill white \
           -draw "circle 512,380 512,$((380 + outer))" \
           -draw "rectangle $((512 - outer)),380 $((512 + outer)),500" \
           \( -size 1024x1024 xc:none -fill black \
              -draw "circle 512,380 512,$((380 + inner))" \
              -draw "rectangle $((512 - inner)),380 $((512 + inner)),500" \) \
           -compose dst_out -composite \) \
        -compose over -composite \
        -stroke none -fill white -draw "roundrectangle 262,470 762,860 60,60" \
        -fill "rgb(200,16,46)" -draw "circle 512,620 512,670" \
        -draw "polygon 488,640 536,640 556,770 468,770" \
        -filter Lanczos -resize "${size}x${size}" \
        -channel A -fx "u < 0.02 ? 0 : u" +channel "${save_options[@]}" "PNG32:$result"
}
for size in 256 48 32; do draw_icon "$size" 48 "$out/appicon-$size.png"; done
for size in 24 16; do draw_icon "$size" 66 "$out/appicon-$size.png"; done
# The Windows program's icon holds the same five sizes.
convert "$out"/appicon-{16,24,32,48,256}.png "$root/packaging/windows/ferrolockui.ico"

# The icon of encrypted documents: a white page with a folded corner, and the program's padlock on it.
draw_document_icon() {
    local size=$1 result=$2
    "$convert" -size 1024x1024 xc:none \
        -fill white -stroke "rgb(120,120,126)" -strokewidth 28 \
        -draw "polygon 180,40 660,40 880,260 880,984 180,984" \
        -fill "rgb(226,226,232)" -draw "polygon 660,40 660,260 880,260" \
        \( "$work/document-badge.png" -resize 600x600 \) -geometry +230+340 -compose over -composite \
        -filter Lanczos -resize "${size}x${size}" \
        -channel A -fx "u < 0.02 ? 0 : u" +channel "${save_options[@]}" "PNG32:$result"
}
draw_icon 1024 48 "$work/document-badge.png"
for size in 16 24 32 48 256; do draw_document_icon "$size" "$work/document-$size.png"; done
convert "$work"/document-{16,24,32,48,256}.png "$root/packaging/windows/document.ico"

echo "Pictures written to $out"
