#pragma once
// The nine entities of the "QvDataModel" model, one per value family of the store. Each row has
// a `key` (text) and a `value` of the family's type; the attributes are the platform's.
#include "platform/coredata/CoreData.h"

namespace quorvel {

#define QV_MANAGED_OBJECT(Cls, entity)                         \
    class Cls : public platform::ManagedObject {               \
    public:                                                    \
        static inline const std::string tableName = entity;    \
        Cls(const platform::EntityDescription& description,    \
            platform::ManagedObjectContext* context)           \
            : platform::ManagedObject(description, context) {} \
    }

QV_MANAGED_OBJECT(QVStringMO, "QVString");
QV_MANAGED_OBJECT(QVIntMO, "QVInt");
QV_MANAGED_OBJECT(QVDoubleMO, "QVDouble");
QV_MANAGED_OBJECT(QVBoolMO, "QVBool");
QV_MANAGED_OBJECT(QVDateMO, "QVDate");
QV_MANAGED_OBJECT(QVDataMO, "QVData");
QV_MANAGED_OBJECT(QVDictionaryMO, "QVDictionary");
QV_MANAGED_OBJECT(QVListStringMO, "QVListString");
QV_MANAGED_OBJECT(QVRegisteredActivityMO, "QVRegisteredActivity");

#undef QV_MANAGED_OBJECT

}  // namespace quorvel
