// The language setting's control: "System — {{name}}" (the language the system's list gives)
// and every language by its own name. A choice is stored and shown at once.

import { useState } from "react";
import { useTranslation } from "react-i18next";
import { LANGUAGES, languageChoice, setLanguage, systemLanguage } from "./i18n";

export function LanguageSelect({ id, describedBy, className }: { id?: string; describedBy?: string; className?: string }) {
  const { t } = useTranslation();
  const [choice, setChoice] = useState(languageChoice);
  return (
    <select
      id={id}
      className={className}
      aria-describedby={describedBy}
      aria-label={id ? undefined : t("settings.language")}
      value={choice}
      onChange={(event) => {
        setChoice(event.target.value);
        void setLanguage(event.target.value);
      }}
    >
      <option value="system">{t("settings.languageSystem", { name: systemLanguage().name })}</option>
      {LANGUAGES.map((language) => (
        <option key={language.code} value={language.code} lang={language.code}>
          {language.name}
        </option>
      ))}
    </select>
  );
}
