#!/bin/sh
# usage: check_man.sh PAGE
# A manual page renders without a single groff warning, has a NAME line
# that whatis can index, and has the sections every page here carries.
set -u
page=$1
fail=0
warnings=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
    echo "$page: groff warnings:"; echo "$warnings"; fail=1
fi
if ! lexgrog "$page" >/dev/null 2>&1; then
    echo "$page: the NAME section cannot be indexed by whatis"; fail=1
fi
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" EXAMPLES; do
    if ! grep -q "^\.SH \"\{0,1\}$section\"\{0,1\}\$" "$page"; then
        echo "$page: no $section section"; fail=1
    fi
done
[ $fail = 0 ] && echo "ok: $page"
exit $fail
