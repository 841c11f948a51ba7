// The one source of the libraries' precompiled-header host (cmake/Quorva.cmake): compiling it
// builds the header that every library reuses.
