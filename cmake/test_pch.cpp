// The unit that the test programs' precompiled header is made for; it needs
// no code of its own.
