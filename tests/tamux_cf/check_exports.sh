#!/bin/sh
# Checks that the configuration library exports exactly its six entry points.
lib="$1"
want=$(printf '%s\n' DLL_ConfigAdvanDevSpecific DLL_ConfigChanDevSpecific DLL_Debug_Available \
  DLL_ExportEx DLL_ImportEx DLL_PasteChannel | sort)
got=$(nm -D --defined-only "$lib" | awk 'NF >= 2 { print $NF }' | sort) || exit 1
if [ "$got" != "$want" ]; then
  echo "exported names of $lib:"
  echo "$got"
  exit 1
fi
echo "exactly the six entry points"
