// service.cpp
