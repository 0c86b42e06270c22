# cmake -DDIR=path -P fresh-dir.cmake: makes DIR an empty directory.
file(REMOVE_RECURSE "${DIR}")
file(MAKE_DIRECTORY "${DIR}")
