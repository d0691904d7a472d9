import { usePictureSource } from "../library/pictures";
import { feedDisplayName, type Feed } from "./feedList";

// The feed's own icon (the cached copy first), else its first letter.
export function FeedIcon({ feed, size = 16 }: { feed: Feed; size?: number }) {
  const source = usePictureSource("feed-icon", feed.uid, feed.icon_url);
  if (source.src && !source.failed) {
    return <img className="nt-feed-icon" src={source.src} width={size} height={size} alt="" referrerPolicy="no-referrer" loading="lazy" decoding="async" onError={source.onError} onLoad={source.onLoad} />;
  }
  return (
    <span className="nt-feed-icon nt-siteletter" style={{ width: size, height: size, fontSize: Math.round(size * 0.6) }} aria-hidden>
      {[...feedDisplayName(feed).trim()][0]?.toLocaleUpperCase() ?? ""}
    </span>
  );
}
