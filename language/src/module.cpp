// The shared module is the core library linked whole; its exported names are the entry points and the TVBLM interface.
