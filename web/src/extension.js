// The extension registers itself with the shell through one object; every member is optional and
// the shell works without any of them (see registerExtension's callers).
const extension = {}

export function registerExtension(ext) {
  Object.assign(extension, ext || {})
}

export function getExtension() {
  return extension
}
