// The update row at the sidebar's foot (an icon in the strip), shown while an update is known.

import { ArrowDownCircle } from "lucide-react";
import { useTranslation } from "react-i18next";
import { IconButton } from "../ui/primitives";
import { rowTexts, type FullUpdateStatus } from "./update";
import "./update.css";

export function UpdateRow({ status, strip, onOpen }: { status: FullUpdateStatus | null; strip: boolean; onOpen: () => void }) {
  useTranslation();
  const texts = rowTexts(status);
  if (!texts) return null;
  if (strip) {
    return (
      <IconButton label={texts.title} title={texts.title} size={36} className={`nt-update-icon nt-update-${texts.tone}`} onClick={onOpen}>
        <ArrowDownCircle size={16} aria-hidden />
      </IconButton>
    );
  }
  return (
    <button type="button" className={`nt-place nt-update-row nt-update-${texts.tone}`} title={texts.title} onClick={onOpen} data-update={texts.tone}>
      <ArrowDownCircle size={16} aria-hidden />
      <span className="nt-place-name">{texts.label}</span>
      {texts.end ? <span className="nt-update-end">{texts.end}</span> : null}
      {texts.percent !== undefined ? (
        <span className="nt-update-row-bar" aria-hidden>
          <span style={{ width: `${texts.percent}%` }} />
        </span>
      ) : null}
    </button>
  );
}
