// What the rest of the front end uses of the reader.

export { FailureCard, ReaderFrame, setPictureViewer, type LoadState, type PictureRequest, type ReaderFrameProps, type Scroller } from "./ReaderFrame";
export { feedArticleToReader, readBookmark, readingMinutes, saveArticleOffline, type FeedArticle, type Failure, type ReaderArticle } from "./pipeline";
export { sanitise } from "./sanitise";
export { failureText } from "./texts";
export { ReaderLookProvider, useReaderLookState } from "./look";
