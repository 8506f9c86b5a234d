// The whole interface of the message and reply library: sessions and lookup,
// formatting, code-page conversions and client replies. See each header.
#pragma once

#include "tulvanemsg/convert.h"
#include "tulvanemsg/format.h"
#include "tulvanemsg/messages.h"
#include "tulvanemsg/replies.h"
#include "tulvanemsg/types.h"
