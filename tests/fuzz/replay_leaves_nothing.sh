#!/usr/bin/env bash
# Runs a fuzz target's replay and fails when it fails or leaves anything in
# a temporary folder: the replay gets a $TMPDIR of its own and, where the
# system lets this script mount one, a /tmp of its own, so that a folder it
# makes in /tmp itself and does not remove is seen too.
#   replay_leaves_nothing.sh PROGRAM [ARG...]
set -u
if [ -z "${KT_PRIVATE_TMP+set}" ]; then
  if unshare -m --propagation private true 2>/dev/null; then
    exec unshare -m --propagation private env KT_PRIVATE_TMP=1 bash "$0" "$@"
  fi
  KT_PRIVATE_TMP=
fi
if [ -n "$KT_PRIVATE_TMP" ] && ! mount -t tmpfs -o mode=1777 tmpfs /tmp 2>/dev/null; then
  KT_PRIVATE_TMP=
fi
folder=$(mktemp -d) || exit 2
TMPDIR=$folder "$@"
status=$?
left=$(ls -A "$folder")
rm -rf "$folder"
if [ -n "$KT_PRIVATE_TMP" ]; then
  left="$left $(ls -A /tmp)"
fi
left=$(echo $left)
if [ -n "$left" ]; then
  echo "$(basename "$1") left behind: $left" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
