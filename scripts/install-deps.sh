#!/usr/bin/env bash
# Installs the Debian packages NtOrsa builds, tests and runs with, when any is missing.
# Usage: install-deps.sh [SET...]: the sets are the lists in scripts/packages/ (build, test,
# ...), one package a line; with no set, every list.
set -euo pipefail
lists="$(dirname "$0")/packages"

sets=("$@")
if [ ${#sets[@]} -eq 0 ]; then
  for file in "$lists"/*.txt; do sets+=("$(basename "$file" .txt)"); done
fi

packages=()
for set in "${sets[@]}"; do
  if [ ! -f "$lists/$set.txt" ]; then
    echo "install-deps: no package list $lists/$set.txt" >&2
    exit 2
  fi
  while read -r package _; do
    case "$package" in '' | '#'*) continue ;; esac
    packages+=("$package")
  done <"$lists/$set.txt"
done

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}" >&2
if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "install-deps: these Debian packages are missing: ${missing[*]}" >&2
  echo "install-deps: run this script as root (or install sudo) to install them" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if ! "${sudo[@]}" apt-get update -q || ! "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"; then
  echo "install-deps: apt-get could not install: ${missing[*]}" >&2
  echo "install-deps: check the network and the apt sources, then run it again" >&2
  exit 1
fi
