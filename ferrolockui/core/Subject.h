// The notification vocabulary between the Model, the views, the open-file server and the Controller.
// The numbers are part of the contract (the Controller logs them), so they never change.
#pragma once

#include <cstdint>

namespace tarvex::flvx {

enum class Subject : std::int32_t {
    Exit = 0,                   // the main window was closed outside the background start
    StateChanged = 1,           // the Model's file or mode changed
    OpenFile = 2,               // started with one encrypted file
    OpenFileRequest = 3,        // another instance sent a path (the one argument)
    ShowAbout = 4,
    KeysChanged = 5,            // the key list was read again
    CommandLineError = 6,
    BrowseFile = 7,
    ProcessFile = 8,            // the user started the decryption
    CreateFileError = 9,
    CloseAbout = 10,
    KeyNotAvailable = 11,       // the file's key is neither stored nor password-derived
    ClientInstalled = 12,       // a stored non-derived key while the full client is installed
    OperationFinished = 13,     // a worker or key operation stored its result in the Model
    MultipleFiles = 14,
    ShowCreateKey = 15,
    CloseCreateKey = 16,
    CreateKey = 17,
    ShowKeyList = 18,
    CloseKeyList = 19,
    DeleteKey = 20,
    ShowRenameKey = 21,
    CloseRenameKey = 22,
    RenameKey = 23,
    ShowPassword = 24,
    EncryptNotSupported = 25,   // a plain file was selected
    CloseMainView = 26,         // the main window was closed in the background start
    EncryptionStateError = 27,  // the file's encryption state could not be determined
    ShowOpenCopies = 28,        // the window of the watched plain copies
    QuitInstance = 29,          // the user asked the instance that watches copies to end (its tray icon)
    CancelOperation = 30,       // the user stopped the running decryption; the main window stays
    EndRunningInstance = 31,    // started with --quit: the running instance is asked to end
};

}  // namespace tarvex::flvx
