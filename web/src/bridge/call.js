// Calls of bound backend methods, by qualified name or by numeric method id.
import { invoke } from './transport.js'

// Package path and type of each bound service; a method's qualified name is this, "." and the method.
export const services = Object.freeze({
  App: 'taskdeck/app.App',
  Controller: 'taskdeck/controller.Controller',
  Update: 'taskdeck-pro/pro/update.Service',
  ProService: 'taskdeck-pro/pro/service.ProService',
})

export function qualifiedName(service, method) {
  return `${service}.${method}`
}

const encoder = new TextEncoder()

// The method id: 32-bit FNV-1a over the UTF-8 bytes of the qualified name, as an unsigned number.
export function methodId(qualified) {
  let hash = 0x811c9dc5
  for (const byte of encoder.encode(qualified)) {
    hash ^= byte
    hash = Math.imul(hash, 0x01000193)
  }
  return hash >>> 0
}

// Drops trailing undefined arguments so optional ones stay off the wire; inner undefineds become null.
function argumentList(args) {
  let end = args.length
  while (end > 0 && args[end - 1] === undefined) end--
  return args.slice(0, end).map((a) => (a === undefined ? null : a))
}

export function callByName(qualified, ...args) {
  return invoke(qualified, argumentList(args))
}

export function callById(id, ...args) {
  if (!Number.isInteger(id) || id < 0 || id > 0xffffffff) {
    return Promise.reject(new Error(`invalid method id: ${id}`))
  }
  return invoke(id, argumentList(args))
}

// Wraps a call so that callers arriving while one call is in flight get that call's answer.
export function shareInFlight(call) {
  let pending = null
  return (...args) => {
    if (!pending) pending = Promise.resolve(call(...args)).finally(() => (pending = null))
    return pending
  }
}
