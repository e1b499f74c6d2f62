#pragma once

#include <pugixml.hpp>
#include <string>

// Reading of the XML requests a PMS sends: one document whose first top-level element is
// the request; its `type` attribute names the operation and its child elements carry the
// data by position. External entities are never loaded.

// Parses UTF-8 request text. Gives false when the parser rejects it or it holds no element;
// `error`, when given, then receives the parser's reason.
bool ParseRequest(const std::string& text, pugi::xml_document& document, std::string* error = nullptr);
// The first element at the top level (empty handle when there is none).
pugi::xml_node RequestRoot(const pugi::xml_document& document);
// The first attribute named "type" in any letter case, trimmed; empty when missing.
std::string RequestType(pugi::xml_node root);
// The element child at `position` (from 0, document order, any name); empty handle if none.
pugi::xml_node ChildAt(pugi::xml_node root, int position);
// An element's own text: its text and CDATA children joined, entities resolved.
std::string ElementText(pugi::xml_node element);
