#include "tantivy-client/src/hot_writer/arrow_export.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tantivy_client::hot_writer {

namespace {

struct Owned {
    std::string format, name;
    std::vector<ArrowSchema> child_schemas;
    std::vector<ArrowSchema*> children;
};

void release(ArrowSchema* s) {
    if (!s || !s->release) return;
    for (std::int64_t i = 0; i < s->n_children; ++i)
        if (s->children[i]->release) s->children[i]->release(s->children[i]);
    delete static_cast<Owned*>(s->private_data);
    s->release = nullptr;
}

void release_child(ArrowSchema* s) {
    delete static_cast<Owned*>(s->private_data);
    s->release = nullptr;
}

const char* format_of(fts::FieldType t) {
    switch (t) {
        case fts::FieldType::U64:
            return "L";
        case fts::FieldType::I64:
            return "l";
        case fts::FieldType::F64:
            return "g";
        case fts::FieldType::Bool:
            return "b";
        case fts::FieldType::Date:
            return "tsn:";
        case fts::FieldType::Text:
        case fts::FieldType::Json:
            return "u";
    }
    return "u";
}

}  // namespace

void export_schema(const fts::Schema& schema, ArrowSchema* out) {
    auto top = std::make_unique<Owned>();
    top->format = "+s";
    top->child_schemas.resize(schema.fields.size());
    for (std::size_t i = 0; i < schema.fields.size(); ++i) {
        auto child = std::make_unique<Owned>();
        child->format = format_of(schema.fields[i].type);
        child->name = schema.fields[i].name;
        ArrowSchema& c = top->child_schemas[i];
        c = ArrowSchema{};
        c.format = child->format.c_str();
        c.name = child->name.c_str();
        c.flags = ARROW_FLAG_NULLABLE;
        c.release = release_child;
        c.private_data = child.release();
        top->children.push_back(&c);
    }
    *out = ArrowSchema{};
    out->format = top->format.c_str();
    out->name = top->name.c_str();
    out->n_children = static_cast<std::int64_t>(top->children.size());
    out->children = top->children.data();
    out->release = release;
    out->private_data = top.release();
}

}  // namespace tantivy_client::hot_writer
