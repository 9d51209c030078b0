// ALTER TABLE on an attached table: checked against the mirror, applied on the server (a typed
// mutation when it runs Raft, else SQL), then mirrored by rebuilding the table's entry with its
// constraints carried over.
#include "duckdb/common/exception.hpp"
#include "duckdb/parser/constraints/check_constraint.hpp"
#include "duckdb/parser/constraints/not_null_constraint.hpp"
#include "duckdb/parser/constraints/unique_constraint.hpp"
#include "duckdb/parser/expression/columnref_expression.hpp"
#include "duckdb/parser/parsed_data/alter_table_info.hpp"
#include "duckdb/parser/parsed_expression_iterator.hpp"
#include "extensions/murre/catalog/murre_schema_entry.hpp"
#include "extensions/murre/catalog/murre_transaction.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace duckdb {
namespace {

constexpr const char* kOnlyTables = "Clustered Murre ALTER is only supported for tables";
constexpr const char* kKinds =
    "Clustered Murre ALTER only supports RENAME TO, RENAME COLUMN, ADD COLUMN, and DROP COLUMN through typed Raft DDL";

// The lookup in the column list ignores case, so a and A count as the same name in every check
// built on this.
bool HasColumn(const TableCatalogEntry& table, const std::string& name) {
    return table.GetColumns().ColumnExists(name);
}

void RequireColumn(const TableCatalogEntry& table, const std::string& name) {
    if (!HasColumn(table, name)) throw CatalogException("Column with name %s does not exist!", name);
}

void RequireNoColumn(const TableCatalogEntry& table, const std::string& name) {
    if (HasColumn(table, name)) throw CatalogException("Column with name %s already exists!", name);
}

// Walks the whole expression tree and renames matching references in place, so the caller must
// pass an expression it owns. CarryConstraint passes its copy of the CHECK and leaves the mirror's
// current entry alone. Renaming a to x turns a > 0 AND b < a into x > 0 AND b < x.
void RenameColumnRefs(ParsedExpression& expression, const std::string& from, const std::string& to) {
    if (expression.GetExpressionClass() == ExpressionClass::COLUMN_REF) {
        auto& ref = expression.Cast<ColumnRefExpression>();
        if (!ref.IsQualified() && StringUtil::CIEquals(ref.GetColumnName(), from)) ref.column_names.back() = to;
    }
    ParsedExpressionIterator::EnumerateChildren(expression,
                                                [&](ParsedExpression& child) { RenameColumnRefs(child, from, to); });
}

// Compares only the last part of each reference, so both a and t.a count as mentioning a. The
// enumeration has no early exit, but once found is true the short circuit stops further descent.
bool RefersTo(const ParsedExpression& expression, const std::string& name) {
    bool found = false;
    if (expression.GetExpressionClass() == ExpressionClass::COLUMN_REF) {
        found = StringUtil::CIEquals(expression.Cast<ColumnRefExpression>().GetColumnName(), name);
    }
    ParsedExpressionIterator::EnumerateChildren(
        expression, [&](const ParsedExpression& child) { found = found || RefersTo(child, name); });
    return found;
}

// A UNIQUE constraint holds its column either as an index or as a list of names. The index has to
// be resolved through the table before it can be compared with a name.
bool UniqueCovers(const UniqueConstraint& unique, const TableCatalogEntry& table, const std::string& name) {
    if (unique.HasIndex()) return StringUtil::CIEquals(table.GetColumn(unique.GetIndex()).Name(), name);
    for (auto& column : unique.GetColumnNames()) {
        if (StringUtil::CIEquals(column, name)) return true;
    }
    return false;
}

// The old entry's constraints as they hold after the change; nullptr drops one.
unique_ptr<Constraint> CarryConstraint(const Constraint& constraint, const TableCatalogEntry& table,
                                       const AlterTableInfo& alter) {
    // Work on a copy: the old entry still owns the original and stays in the mirror until Alter
    // replaces it.
    auto copy = constraint.Copy();
    switch (alter.alter_table_type) {
        case AlterTableType::RENAME_COLUMN: {
            auto& rename = alter.Cast<RenameColumnInfo>();
            // Only constraints that store names need work on a rename. NOT NULL and single-column
            // UNIQUE point at a position, and a rename moves no column.
            if (copy->type == ConstraintType::UNIQUE) {
                for (auto& column : copy->Cast<UniqueConstraint>().GetColumnNamesMutable()) {
                    if (StringUtil::CIEquals(column, rename.old_name)) column = rename.new_name;
                }
            } else if (copy->type == ConstraintType::CHECK) {
                RenameColumnRefs(*copy->Cast<CheckConstraint>().expression, rename.old_name, rename.new_name);
            }
            return copy;
        }
        case AlterTableType::REMOVE_COLUMN: {
            auto& remove = alter.Cast<RemoveColumnInfo>();
            auto dropped = table.GetColumn(remove.removed_column).Logical().index;
            // Columns behind the dropped one move down by one, and the comparison yields the 0 or
            // 1 to subtract. Dropping index 1 of (a, b, c) keeps a at 0 and takes c from 2 to 1.
            // The dropped index itself must not be passed in, as it would come back unchanged and
            // point at the next column.
            auto shifted = [&](LogicalIndex index) { return LogicalIndex(index.index - (index.index > dropped)); };
            if (copy->type == ConstraintType::NOT_NULL) {
                auto& not_null = copy->Cast<NotNullConstraint>();
                // A NOT NULL on the dropped column disappears with it. This has to be tested
                // before shifting, while the index still refers to the old layout.
                if (not_null.index.index == dropped) return nullptr;
                not_null.index = shifted(not_null.index);
            } else if (copy->type == ConstraintType::UNIQUE) {
                auto& unique = copy->Cast<UniqueConstraint>();
                // Validate has already refused a drop that touches a UNIQUE column, so this index
                // is never the dropped one. Constraints kept as names need no shift.
                if (unique.HasIndex()) unique.SetIndex(shifted(unique.GetIndex()));
            } else if (copy->type == ConstraintType::CHECK) {
                // One mention is enough to remove the whole CHECK, even when it also reads other
                // columns: CHECK (a < b) goes when b is dropped.
                if (RefersTo(*copy->Cast<CheckConstraint>().expression, remove.removed_column)) return nullptr;
            }
            return copy;
        }
        // An added column goes to the end, and a new table name or default moves nothing, so
        // existing indexes and column names still hold.
        default:
            return copy;
    }
}

// The three values Alter hands to ProposeTypedMutation: the payload type as a number, a readable
// label and the encoded change.
struct RemoteAlter {
    uint32_t payload_type;
    std::string label;
    std::string payload;
};

// Joins names with dots for the labels: {"main", "t", "a"} gives main.t.a. The separator depends
// on whether anything has been written yet, so an empty first name leaves no leading dot.
std::string Dotted(std::initializer_list<std::string> names) {
    std::string out;
    for (auto& name : names) out += (out.empty() ? "" : ".") + name;
    return out;
}

// Checks the change against the mirror; false when IF [NOT] EXISTS makes it a no-op.
bool Validate(const TableCatalogEntry& table, AlterTableInfo& alter, MurreCatalogSet& entries) {
    switch (alter.alter_table_type) {
        case AlterTableType::RENAME_COLUMN: {
            auto& rename = alter.Cast<RenameColumnInfo>();
            RequireColumn(table, rename.old_name);
            RequireNoColumn(table, rename.new_name);
            return true;
        }
        case AlterTableType::RENAME_TABLE: {
            auto& rename = alter.Cast<RenameTableInfo>();
            // The set can hold entries other than tables, and any entry under the new name blocks
            // the rename. Renaming a table to its own name fails here too. Alter relies on that,
            // since it creates the new entry and then drops the old name.
            if (entries.GetEntry(rename.new_table_name)) {
                throw CatalogException("Table with name \"%s\" already exists!", rename.new_table_name);
            }
            return true;
        }
        case AlterTableType::ADD_COLUMN: {
            auto& add = alter.Cast<AddColumnInfo>();
            // Tested before the existence check, so a generated column is refused even when IF NOT
            // EXISTS would have made the statement a no-op.
            if (add.new_column.Generated()) {
                throw InvalidInputException(
                    "Clustered Murre ALTER TABLE ADD COLUMN generated columns are not yet supported by typed Raft DDL");
            }
            if (HasColumn(table, add.new_column.Name())) {
                if (add.if_column_not_exists) return false;
                // The column is known to exist here, so this call always throws; it is used for
                // its message.
                RequireNoColumn(table, add.new_column.Name());
            }
            return true;
        }
        case AlterTableType::REMOVE_COLUMN: {
            auto& remove = alter.Cast<RemoveColumnInfo>();
            // Refused before the column is looked up, so CASCADE fails even together with IF
            // EXISTS on a missing column.
            if (remove.cascade) {
                throw InvalidInputException(
                    "Clustered Murre ALTER TABLE DROP COLUMN CASCADE is not yet supported by typed Raft DDL");
            }
            if (!HasColumn(table, remove.removed_column)) {
                if (remove.if_column_exists) return false;
                RequireColumn(table, remove.removed_column);
            }
            // Comes after the existence check, so DROP COLUMN IF EXISTS on a missing column stays
            // a no-op for a one-column table.
            if (table.GetColumns().LogicalColumnCount() <= 1) {
                throw CatalogException("Cannot drop column: table only has one column remaining!");
            }
            // Routing needs the key: dropping one of its columns is refused before anything is sent.
            for (auto& constraint : table.GetConstraints()) {
                // A primary key is also stored as a UniqueConstraint, so its columns are protected
                // by the same test.
                if (constraint->type == ConstraintType::UNIQUE &&
                    UniqueCovers(constraint->Cast<UniqueConstraint>(), table, remove.removed_column)) {
                    throw CatalogException(
                        "Cannot drop column \"%s\" because there is a UNIQUE constraint that depends on it",
                        remove.removed_column);
                }
            }
            return true;
        }
        case AlterTableType::SET_DEFAULT:
            RequireColumn(table, alter.Cast<SetDefaultInfo>().column_name);
            return true;
        // Every other kind stops here, and the later steps depend on it: TypedAlter treats
        // whatever it does not name as SET_DEFAULT. A kind newly accepted here needs its own case
        // there, and in AlteredColumns and CarryConstraint if it changes columns or constraints.
        default:
            throw NotImplementedException(kKinds);
    }
}

// Turns a change that passed Validate into its typed mutation. The table argument is the name
// before the change, also for a rename, where the new name travels as a separate field.
RemoteAlter TypedAlter(const std::string& schema, const std::string& table, AlterTableInfo& alter) {
    using T = MurreReplicatedPayloadType;
    switch (alter.alter_table_type) {
        case AlterTableType::RENAME_COLUMN: {
            auto& r = alter.Cast<RenameColumnInfo>();
            return {uint32_t(T::RENAME_COLUMN),
                    "ddl:alter_rename_column:" + Dotted({schema, table, r.old_name, r.new_name}),
                    MurreEncodeRenameColumnPayload(schema, table, r.old_name, r.new_name)};
        }
        case AlterTableType::RENAME_TABLE: {
            auto& r = alter.Cast<RenameTableInfo>();
            return {uint32_t(T::RENAME_TABLE), "ddl:alter_rename_table:" + Dotted({schema, table, r.new_table_name}),
                    MurreEncodeRenameTablePayload(schema, table, r.new_table_name)};
        }
        case AlterTableType::ADD_COLUMN: {
            auto& a = alter.Cast<AddColumnInfo>();
            auto& column = a.new_column;
            // The default travels as SQL text, and an empty string stands for no default.
            auto default_sql = column.HasDefaultValue() ? column.DefaultValue().ToString() : std::string();
            return {uint32_t(T::ADD_COLUMN), "ddl:alter_add_column:" + Dotted({schema, table, column.Name()}),
                    MurreEncodeAddColumnPayload(schema, table, column.Name(), column.Type(), a.if_column_not_exists,
                                                default_sql)};
        }
        case AlterTableType::REMOVE_COLUMN: {
            auto& r = alter.Cast<RemoveColumnInfo>();
            return {uint32_t(T::REMOVE_COLUMN), "ddl:alter_remove_column:" + Dotted({schema, table, r.removed_column}),
                    MurreEncodeRemoveColumnPayload(schema, table, r.removed_column, r.if_column_exists)};
        }
        // Only SET_DEFAULT can arrive here, because Validate rejects the kinds not listed above;
        // the cast depends on that.
        default: {
            auto& d = alter.Cast<SetDefaultInfo>();
            // A null expression means the default is being removed. The payload carries a separate
            // flag for this, so removal does not have to be inferred from empty text.
            auto text = d.expression ? d.expression->ToString() : std::string();
            return {uint32_t(T::SET_DEFAULT), "ddl:alter_set_default:" + Dotted({schema, table, d.column_name}),
                    MurreEncodeSetDefaultPayload(schema, table, d.column_name, d.expression != nullptr, text)};
        }
    }
}

// The columns after the change, in declaration order.
ColumnList AlteredColumns(const TableCatalogEntry& table, const AlterTableInfo& alter) {
    ColumnList result;
    for (auto& column : table.GetColumns().Logical()) {
        auto copy = column.Copy();
        switch (alter.alter_table_type) {
            case AlterTableType::RENAME_COLUMN:
                if (StringUtil::CIEquals(column.Name(), alter.Cast<RenameColumnInfo>().old_name)) {
                    copy.SetName(alter.Cast<RenameColumnInfo>().new_name);
                }
                break;
            case AlterTableType::REMOVE_COLUMN:
                // The continue belongs to the for loop, not the switch, so the column never
                // reaches AddColumn. The remaining columns are numbered as they are added, which
                // gives the same positions that CarryConstraint computes for the constraints.
                if (StringUtil::CIEquals(column.Name(), alter.Cast<RemoveColumnInfo>().removed_column)) continue;
                break;
            case AlterTableType::SET_DEFAULT: {
                auto& set = alter.Cast<SetDefaultInfo>();
                if (StringUtil::CIEquals(column.Name(), set.column_name)) {
                    // A null expression clears the default. Otherwise the expression is copied,
                    // because the ALTER info keeps its own.
                    copy.SetDefaultValue(set.expression ? set.expression->Copy() : nullptr);
                }
                break;
            }
            default:
                break;
        }
        result.AddColumn(std::move(copy));
    }
    if (alter.alter_table_type == AlterTableType::ADD_COLUMN) {
        // An ADD COLUMN IF NOT EXISTS for a column already present has ended in Validate, so the
        // name is new to the list here.
        result.AddColumn(alter.Cast<AddColumnInfo>().new_column.Copy());
    }
    return result;
}

// The statement text of an ALTER on the server: the engine cannot write an added column itself.
std::string PlainAlterSql(const AlterInfo& info) {
    if (info.type == AlterType::ALTER_TABLE &&
        info.Cast<AlterTableInfo>().alter_table_type == AlterTableType::ADD_COLUMN) {
        auto& add = info.Cast<AddColumnInfo>();
        ColumnList columns;
        columns.AddColumn(add.new_column.Copy());
        // Lets the engine's own table printer write name, type and default, by giving it a list
        // with just this column.
        auto definition = TableCatalogEntry::ColumnsToSQL(columns, {});
        std::string sql = "ALTER TABLE ";
        // This IF EXISTS is about the table; the IF NOT EXISTS further down is about the column.
        if (info.if_not_found == OnEntryNotFound::RETURN_NULL) sql += "IF EXISTS ";
        sql += MurreIdentifier(info.catalog) + "." + MurreIdentifier(info.schema) + "." + MurreIdentifier(info.name);
        sql += " ADD COLUMN ";
        if (add.if_column_not_exists) sql += "IF NOT EXISTS ";
        // The printer wraps its list in parentheses, which ADD COLUMN does not take. For "(b
        // INTEGER)", 11 characters long, substr(1, 9) leaves b INTEGER.
        return sql + definition.substr(1, definition.size() - 2);
    }
    return info.ToString();
}

}  // namespace

// A server without Raft checks and applies any ALTER itself; the mirror is then read again
// from it rather than rebuilt here.
void MurreSchemaCatalogEntry::AlterPlain(ClientContext& context, MurreTransaction& transaction, AlterInfo& info) {
    transaction.RequireDdlAllowed();
    // The catalog and schema are rewritten to the server's names on a copy, so the caller's info
    // keeps the names it was given.
    auto remote = info.Copy();
    remote->catalog = Murre().RemotePhysicalCatalogId();
    remote->schema = Murre().PhysicalSchemaNameForLogical(name);
    transaction.Query(PlainAlterSql(*remote));
    // Read at once, so that listings show the change too; a failed read is retried at the next
    // lookup. This transaction pinned the mirror this entry belongs to.
    Murre().MarkNeedsRefresh();
    // The server has accepted the statement by now, so a failure to read the mirror again must not
    // surface as a failed ALTER. The refresh mark is set before the attempt for the same reason.
    try {
        Murre().Refresh(context);
    } catch (std::exception&) {
    }
}

// With Raft running, the order is check, propose, mirror. If a check or the proposal throws, the
// mirror has not been touched, and the local entry is rebuilt only after ProposeTypedMutation
// returns.
void MurreSchemaCatalogEntry::Alter(CatalogTransaction transaction, AlterInfo& info) {
    auto context = transaction.context;
    if (!context) throw InvalidInputException("No transaction!?");
    auto& murre_transaction = MurreTransaction::Get(*context, catalog);
    if (!murre_transaction.RemoteRaftStarted()) return AlterPlain(*context, murre_transaction, info);
    if (info.type != AlterType::ALTER_TABLE) throw NotImplementedException(kOnlyTables);
    auto& alter = info.Cast<AlterTableInfo>();
    auto entry = tables->GetEntry(info.name);
    if (!entry) throw CatalogException("Table with name \"%s\" does not exist!", info.name);
    // The table set can also return entries that are not tables, so the type is checked before the
    // cast.
    if (entry->type != CatalogType::TABLE_ENTRY) throw NotImplementedException(kOnlyTables);
    auto& table = entry->Cast<TableCatalogEntry>();
    // A no-op ends here: nothing is proposed to the server and the mirror entry stays as it is.
    if (!Validate(table, alter, *tables)) return;
    auto remote = TypedAlter(name, info.name, alter);
    murre_transaction.ProposeTypedMutation(remote.payload_type, remote.label, remote.payload);

    auto create = make_uniq<CreateTableInfo>();
    create->catalog = catalog.GetName();
    create->schema = name;
    create->table = alter.alter_table_type == AlterTableType::RENAME_TABLE
                        ? alter.Cast<RenameTableInfo>().new_table_name
                        : info.name;
    create->columns = AlteredColumns(table, alter);
    // Constraints are carried against the old table, since their indexes refer to its column
    // positions; the ones that come back null are left out.
    for (auto& constraint : table.GetConstraints()) {
        if (auto carried = CarryConstraint(*constraint, table, alter))
            create->constraints.push_back(std::move(carried));
    }
    // Replacement is needed because, except for a rename, the old entry still sits under the same
    // name. Columns and constraints have been copied out of it by this point.
    tables->CreateEntry(MirrorTable(*context, std::move(create)), OnCreateConflict::REPLACE_ON_CONFLICT);
    // A rename created a second entry under the new name, so the old one has to be removed or the
    // table would be listed twice.
    if (alter.alter_table_type == AlterTableType::RENAME_TABLE) tables->DropEntry(info.name);
}

}  // namespace duckdb
