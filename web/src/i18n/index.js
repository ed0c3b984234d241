import en from './en.js'
import zh from './zh.js'

export const coreMessages = { en, zh }
