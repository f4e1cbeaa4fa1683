// The page's one translator: two tables ("en" and "cn"), "en" as both the
// starting and the fallback locale. A lookup tries the current locale, then
// "en", then answers the key itself; `{name}` placeholders are replaced by
// the values passed under those names.
import { inject, ref } from 'vue'
import en from './en.js'
import cn from './cn.js'
import { escapeMarkup } from '../lib/markup.js'

export const messages = Object.freeze({ en, cn })
export const FALLBACK_LOCALE = 'en'

/** Texts shown as markup: their values are escaped before they are put in. */
export const MARKUP_KEYS = Object.freeze([
  'versionManagement.modals.remove.message',
  'versionManagement.modals.fix.message',
])

/** The text at a dotted key of a table, or undefined when it holds none. */
export function lookupText(table, key) {
  let node = table
  for (const part of String(key).split('.')) {
    if (node === null || typeof node !== 'object' || !Object.hasOwn(node, part)) return undefined
    node = node[part]
  }
  return typeof node === 'string' ? node : undefined
}

/** Replaces each `{name}` that has a value; other placeholders stay as written. */
export function fillPlaceholders(text, values, escape = false) {
  if (!values) return text
  return text.replace(/\{(\w+)\}/g, (whole, name) => {
    if (!Object.hasOwn(values, name)) return whole
    const value = String(values[name])
    return escape ? escapeMarkup(value) : value
  })
}

/** A translator bound to a reactive current locale. */
export function createTranslator(startLocale = 'en') {
  const locale = ref(startLocale)
  function textOf(key) {
    return lookupText(messages[locale.value], key) ?? lookupText(messages[FALLBACK_LOCALE], key)
  }
  function t(key, values) {
    const text = textOf(key)
    if (text === undefined) return key
    return fillPlaceholders(text, values, MARKUP_KEYS.includes(key))
  }
  /** The raw text of a key (placeholders unfilled), for components that compose it. */
  function template(key) {
    return textOf(key) ?? key
  }
  const translator = {
    locale,
    t,
    template,
    install(app) {
      app.provide(TRANSLATOR, translator)
      app.config.globalProperties.$t = t
    },
  }
  return translator
}

const TRANSLATOR = Symbol('translator')

/** The page's translator, inside a component's setup. */
export function useI18n() {
  const translator = inject(TRANSLATOR)
  if (!translator) throw new Error('The translator is not installed')
  return translator
}
