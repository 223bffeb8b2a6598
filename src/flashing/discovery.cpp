// Placeholder: this file's module is being written.
