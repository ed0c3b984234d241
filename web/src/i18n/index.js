import en from './en.js'
import zh from './zh.js'
import * as shots from './shots.js'

export const coreMessages = { en: { ...en, ...shots.en }, zh: { ...zh, ...shots.zh } }
