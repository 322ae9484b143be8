// network_record.cpp
