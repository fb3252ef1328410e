// Channel configuration writers.
//
// Store the channel records of one data kind into a device directory in the
// forms the channel reader reads (runtime/chanread.h): the binary file named
// after the kind (a time stamp renewed at every write, then 216 bytes per
// channel at 8 + index * 216), the plug-in's extra file, and/or "<kind>.xml"
// with its schema "SCHEMA/<family>_<kind>.xsd", as the server value
// "WriteXML" asks. Every file is replaced whole (platform::FileReplacement);
// the XML file is built before anything is written, so a field it
// cannot carry fails the write (1465) with every file as it was. With the
// change history on, every changed field of a written channel becomes a line
// of the history (runtime/history.h).
//
// records[0..count-1] are the channels first..first+count-1 of the kind
// (from 0); extra is the plug-in's extra data of those channels, extraSize
// bytes in all. Results and error numbers as for the device writers
// (runtime/cfgwrite.h); 87 also for a kind outside ai..ci.
#pragma once
#include <cstdint>

struct ChannelRecord;

// merge 1: existing XML channel elements are updated in place and the other
// channels kept; merge 0: the XML file holds exactly the channels written.
int Chan_WriteChannelFileFull(const char* user, const char* dir, int kind, const ChannelRecord* records, int first,
                              int count, const void* extra, int extraSize, const char* extraFileName, int merge);
int Chan_WriteChannelFile(const char* user, const char* dir, int kind, const ChannelRecord* records, int first,
                          int count, const void* extra, int extraSize, const char* extraFileName);
int Chan_ReplaceChannelFile(const char* user, const char* dir, int kind, const ChannelRecord* records, int first,
                            int count, const void* extra, int extraSize, const char* extraFileName);
// Chan_WriteChannelFile for the current directory, no user, no extra data.
int Chan_WriteChannels(int kind, const ChannelRecord* records, int first, int count);
// "<kind>.xml", then the channel schema when more than one channel is written.
int Chan_WriteChannelXml(const char* user, const char* dir, int kind, const ChannelRecord* records, int first,
                         int count, const void* extra, int extraSize, int merge);
// The channel schema; nothing with WriteXML "BIN".
int Chan_WriteChannelSchema(const char* user, const char* dir, int kind, const ChannelRecord* records, int ignored,
                            int count);
