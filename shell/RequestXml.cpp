/*
 * Parses request text into a pugixml document and picks out its parts by node kind and position.
 * ParseRequest comes first; the element from RequestRoot then goes to RequestType and ChildAt, and
 * a child goes to ElementText. The handles point into the document, so it must outlive them. An
 * empty handle passed in gives an empty result again.
 */
#include "shell/RequestXml.h"

#include "platform/Errors.h"
#include "platform/Text.h"

bool ParseRequest(const std::string& text, pugi::xml_document& document, std::string* error) {
    // parse_default resolves the predefined entities and character references only; without
    // parse_doctype a document type declaration is skipped and never expands anything.
    // Blanks inside an element are data (a card number may keep them), so keep
    // whitespace-only text too.
    const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata_single;
    // The parser works on its own copy, so the text may go away afterwards. Whatever the document
    // held before is discarded.
    const pugi::xml_parse_result result =
        document.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
    if (!result) {
        if (error != nullptr) {
            *error = std::string(result.description()) + " (位置 " + std::to_string(result.offset) + ")";
        }
        return false;
    }
    if (!RequestRoot(document)) {
        if (error != nullptr) *error = "No document element found";
        return false;
    }
    return true;
}

pugi::xml_node RequestRoot(const pugi::xml_document& document) {
    for (pugi::xml_node node = document.first_child(); node; node = node.next_sibling()) {
        if (node.type() == pugi::node_element) return node;
    }
    return {};
}

std::string RequestType(pugi::xml_node root) {
    for (pugi::xml_attribute attribute = root.first_attribute(); attribute;
         attribute = attribute.next_attribute()) {
        // The first match decides, even when its value is empty.
        if (platform::EqualsIgnoringCase(attribute.name(), "type")) return platform::Trim(attribute.value());
    }
    return {};
}

pugi::xml_node ChildAt(pugi::xml_node root, int position) {
    if (position < 0) return {};
    int index = 0;
    for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
        // Text between elements takes no position: in <r><a/>x<b/></r>, position 1 is b.
        if (child.type() != pugi::node_element) continue;
        if (index == position) return child;
        ++index;
    }
    return {};
}

std::string ElementText(pugi::xml_node element) {
    std::string text;
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
        // Text of nested elements is left out: 1<b>2</b>3 gives "13".
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
    }
    return text;
}
