// Sentences from a patch's text tables used as one-argument formats.
#pragma once

#include <cstddef>

/// Formats sentence into buf (size bytes, cut as snprintf cuts) without ever
/// handing the sentence to printf: "%%" becomes "%", the first "%s" becomes
/// `text`, and every other '%' sequence ("%n", a second "%s", "%d", ...) is
/// copied literally. For a sentence holding only "%%" and one "%s" this is
/// exactly what printf gives. Returns the full length.
size_t UPDTFormatSentence(char *buf, size_t size, const char *sentence, const char *text);
