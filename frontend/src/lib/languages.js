/** The languages of the page, in menu order. */
export const LANGUAGES = Object.freeze([
  { key: 'en', label: 'English', flag: '🇺🇸' },
  { key: 'cn', label: '中文', flag: '🇨🇳' },
])

export const LANGUAGE_STORAGE_KEY = 'app-language'

/** Menu label of a locale: flag, one space, name; English for an unknown locale. */
export function languageLabel(locale) {
  const language = LANGUAGES.find((l) => l.key === locale) ?? LANGUAGES[0]
  return `${language.flag} ${language.label}`
}

/** The locale stored under "app-language", unchecked, or "en" when absent or empty. */
export function storedLocale(storage) {
  let value = null
  try {
    value = storage?.getItem(LANGUAGE_STORAGE_KEY)
  } catch {
    value = null
  }
  return value ? value : 'en'
}
