// The unit that a shared precompiled header (the test programs', or the
// libraries' in the GCC build) is made for; it needs no code of its own.
